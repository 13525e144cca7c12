/* Compiled by the header tests alone, as C and as C++ at several language
 * levels: the public header must compile at each, and a false layout claim
 * must still stop the compiler. */
#include "Veldoran11.h"

#ifdef VELDORAN_FALSE_CLAIM
VELDORAN_STATIC_ASSERT(sizeof(CertInfoRecord) == 1, "a false claim");
#endif
