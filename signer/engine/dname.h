// XML-Security-C's escaping of distinguished names (a backslash before
// "," "+" "\"" and the like inside values), which the library exports but
// installs no header for. The result is released with XMLString::release.
#pragma once
#include <xercesc/util/XercesDefs.hpp>

XMLCh* encodeDName(const XMLCh* toEncode);
XMLCh* decodeDName(const XMLCh* toDecode);
