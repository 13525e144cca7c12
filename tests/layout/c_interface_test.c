/* A plain C caller: the header compiles as C99 with the exact layout, and the
 * exports answer. Prints "N passed, N failed". */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "Veldoran11.h"

static int passed, failed;
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (cond) ++passed;                                                \
        else { ++failed; fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); } \
    } while (0)

int main(void) {
    CHECK(sizeof(CertInfoRecord) == 626);
    CHECK(sizeof(TSInfoRecord) == 365);
    CHECK(sizeof(CertSelectionRecord) == 6264);
    CHECK(offsetof(CertSelectionRecord, error) == 6262);
#if defined(__i386__)
    CHECK(sizeof(PropRecord) == 6292);
    CHECK(offsetof(PropRecord, infoCount) == 6288);
    CHECK(sizeof(ResultRecord) == 20032);
    CHECK(offsetof(ResultRecord, tsInfo) == 12732);
#else
    CHECK(sizeof(PropRecord) == 6320);
    CHECK(sizeof(ResultRecord) == 20040);
#endif
    {
        char version[1000];
        memset(version, 'x', sizeof version);
        getVersion(version);
        CHECK(strcmp(version, "Veldoran 1.1.0") == 0);
        CHECK(version[14] == '\0' && version[15] == 'x');
    }
    FreeString(NULL);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
