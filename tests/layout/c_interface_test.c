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
    {
        /* sign: the record in by value, the result out by value, the text freed once. */
        PropRecord p;
        ResultRecord r;
        memset(&p, 0, sizeof p);
        p.cFileNames = "XML:<doc><a/><b/></doc>";
        p.xmlNodePaths = "1;X;";
        p.outputType = OT_DETACHED | OT_SHA256;
        p.hmacPassword = "secret";
        r = sign(p);
        CHECK(r.error == 1);
        CHECK(r.errorMessage[0] == '\0');
        CHECK(r.xml != NULL && r.xmlLen > 0 && r.xml[r.xmlLen] == '\0');
        CHECK(r.xml != NULL && strstr(r.xml, "<b Id=\"data1\"/>") != NULL);
        CHECK(r.infoCount == 0 && strcmp(r.certInfo[0].status, "XXXX") == 0);
        FreeString(r.xml);

        p.outputType = OT_SHA256; /* no signature type */
        r = sign(p);
        CHECK(r.error == -46);
        CHECK(strcmp(r.errorMessage, "Invalid signature type") == 0);
        CHECK(r.xml == NULL);
        FreeString(r.xml);
    }
    {
        /* The time-stamp exports: the token and the data by value, the entries back. */
        PropRecord p;
        ResultRecord r;
        static const TSInfoRecord zero;
        memset(&p, 0, sizeof p);
        p.cFileNames = "XML:<doc/>";
        p.xmlNodePaths = "XML:<token/>";
        r = verifyTimestamp(p);
        CHECK(r.error == -9);
        CHECK(strcmp(r.errorMessage, "Could not find <Signature> node") == 0);
        CHECK(r.xml == NULL && r.infoCount == 0);
        CHECK(memcmp(&r.tsInfo[0], &zero, sizeof zero) == 0);
        r = timestamp(p); /* no address: nothing is sent, and it says why */
        CHECK(r.error == 0 && r.xml == NULL);
        CHECK(strcmp(r.errorMessage,
                     "Time-stamp request failed: the address is not an absolute http or https URL") == 0);
        FreeString(r.xml);
    }
    {
        /* decrypt: the same records; a document with nothing encrypted. */
        PropRecord p;
        ResultRecord r;
        memset(&p, 0, sizeof p);
        p.cFileNames = "XML:<doc><a/></doc>";
        p.outputType = OT_ENVELOPED;
        r = decrypt(p);
        CHECK(r.error == -53);
        CHECK(strcmp(r.errorMessage, "File was not encrypted") == 0);
        CHECK(r.xml == NULL && r.infoCount == 0 && strcmp(r.certInfo[0].status, "XXXX") == 0);
        FreeString(r.xml);
    }
    FreeString(NULL);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
