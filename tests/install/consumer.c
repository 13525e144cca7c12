/* A C program built against the installed library alone (found through
 * pkg-config): calls every export with the records by value and hands every
 * text back. Prints one line per call; exit status 0 when all went as a
 * caller expects. */
#include <stdio.h>
#include <string.h>

#include <Veldoran11.h>

/* Counts the CHECKs that failed; main returns 1 when this is not zero, so one failure fails the
   whole run. */
static int failures = 0;

/* Reports and counts a failed condition but carries on, so every export is still called; the
   do/while(0) makes the macro one statement, even after a bare if. */
#define CHECK(cond, what)                                      \
    do {                                                       \
        if (!(cond)) {                                         \
            printf("FAILED: %s\n", what);                      \
            ++failures;                                        \
        }                                                      \
    } while (0)

/* Zeroes every field, then points each text field at an empty literal so that none is null; the
   casts only drop const for the char* fields, and callers replace just the texts they use. */
static PropRecord emptyProp(void) {
    PropRecord p;
    memset(&p, 0, sizeof p);
    p.cFileNames = (char *)"";
    p.xmlNodePaths = (char *)"";
    p.references = (char *)"";
    p.cURIId = (char *)"";
    p.cSigId = (char *)"";
    p.hmacPassword = (char *)"";
    return p;
}

int main(void) {
    /* Zero-filled so that printf and strcmp read a terminated string; the check expects exactly
       the text Veldoran 1.1.0. */
    char version[64] = {0};
    getVersion(version);
    printf("version %s\n", version);
    CHECK(strcmp(version, "Veldoran 1.1.0") == 0, "getVersion");

    PropRecord p = emptyProp();
    p.cFileNames = (char *)"XML:<doc><p>one</p></doc>";
    p.xmlNodePaths = (char *)"X;";
    p.outputType = OT_ENVELOPED;
    p.hmacPassword = (char *)"secret";
    ResultRecord s = sign(p);
    printf("sign %d %d\n", s.error, (int)s.xmlLen);
    /* xmlLen must equal strlen of the text, so the length counts no terminator and the signed XML
       holds no embedded NUL. */
    CHECK(s.error == 1 && s.xml && (size_t)s.xmlLen == strlen(s.xml), "sign");

    /* Static so the 64 KiB stays off the stack; snprintf cuts a longer signed document short, and
       verify would then refuse it. The XML: prefix passes the signed text back as an inline
       document. */
    static char signedDoc[65536];
    snprintf(signedDoc, sizeof signedDoc, "XML:%s", s.xml ? s.xml : "");
    FreeString(s.xml);
    /* Checks only that FreeString returns when given NULL. */
    FreeString(NULL);
    PropRecord v = emptyProp();
    v.cFileNames = signedDoc;
    v.hmacPassword = (char *)"secret";
    ResultRecord checked = verify(v);
    printf("verify %d %d %s\n", checked.error, checked.infoCount, checked.certInfo[0].status);
    CHECK(checked.error == 1 && checked.infoCount == 1, "verify");
    FreeString(checked.xml);

    /* No recipient and no display: a failure reported in the record. */
    PropRecord e = emptyProp();
    e.cFileNames = (char *)"XML:<doc/>";
    e.xmlNodePaths = (char *)"X;";
    ResultRecord enc = encrypt(e);
    printf("encrypt %d %s\n", enc.error, enc.errorMessage);
    /* Only success (1) is ruled out; any failure code passes. */
    CHECK(enc.error != 1, "encrypt without a recipient");
    FreeString(enc.xml);
#if defined(__GNUC__)
    /* Under GCC-compatible compilers the same export is also reached as Veldoran_encrypt; the same
       record must give the same code. */
    ResultRecord enc2 = Veldoran_encrypt(e);
    CHECK(enc2.error == enc.error, "Veldoran_encrypt is encrypt");
    FreeString(enc2.xml);
#endif

    PropRecord d = emptyProp();
    d.cFileNames = (char *)"XML:<doc/>";
    ResultRecord dec = decrypt(d);
    printf("decrypt %d %s\n", dec.error, dec.errorMessage);
    CHECK(dec.error != 1, "decrypt of nothing encrypted");
    FreeString(dec.xml);

    PropRecord t = emptyProp();
    t.cFileNames = (char *)"XML:<a/>";
    /* The authority URL is on loopback port 1, where the check expects no authority to answer. */
    t.references = (char *)"http://127.0.0.1:1/tsa";
    ResultRecord ts = timestamp(t);
    printf("timestamp %d\n", ts.error);
    CHECK(ts.error != 1, "timestamp without an authority");
    FreeString(ts.xml);

    PropRecord vt = emptyProp();
    vt.cFileNames = (char *)"XML:<a/>";
    /* The token is passed as inline XML in xmlNodePaths; <nothing/> holds none, so the call must
       not succeed. */
    vt.xmlNodePaths = (char *)"XML:<nothing/>";
    ResultRecord vts = verifyTimestamp(vt);
    printf("verifyTimestamp %d\n", vts.error);
    CHECK(vts.error != 1, "verifyTimestamp of no token");
    FreeString(vts.xml);

    /* Without a display nothing can be chosen, so only infoCount 0 is checked, whatever error
       holds. */
    CertSelectionRecord chosen = selectDefaultCert(0);
    printf("selectDefaultCert %d %d\n", chosen.error, chosen.infoCount);
    CHECK(chosen.infoCount == 0, "no choice without a display");

    CHECK(DllCanUnloadNow() == 0, "DllCanUnloadNow");
    /* object starts non-null, pointing at the zero GUID, so the check shows that the call cleared
       it; the expected return is the fixed code below, not 0. */
    VeldoranGuid none = {0, 0, 0, {0}};
    void *object = (void *)&none;
    CHECK(DllGetClassObject(&none, &none, &object) == (int32_t)0x80040111u && object == NULL, "DllGetClassObject");
    CHECK(DllRegisterServer() == 0, "DllRegisterServer");
    CHECK(DllUnregisterServer() == 0, "DllUnregisterServer");
    /* A second unregister, with nothing registered, must still report 0. */
    CHECK(DllUnregisterServer() == 0, "DllUnregisterServer again");

    printf("%s\n", failures ? "FAILED" : "OK");
    return failures ? 1 : 0;
}
