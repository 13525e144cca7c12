/*
 * Veldoran11: XML Signature, XML Encryption and time-stamp library.
 * The C interface: the records travel by value in both directions.
 *
 * Layout: every member at its natural alignment, no packing.
 *   i386:   pointers and longs are 4 bytes. PropRecord 6292, ResultRecord 20032.
 *   x86_64: pointers are 8 bytes, the same rule.  PropRecord 6320, ResultRecord 20040.
 *   CertInfoRecord 626, TSInfoRecord 365, CertSelectionRecord 6264 on both.
 * Texts are NUL-terminated, in the process's ANSI code page.
 */
#ifndef VELDORAN11_H
#define VELDORAN11_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELDORAN_API __attribute__((visibility("default")))
#else
#define VELDORAN_API
#endif

/* Option bits of outputType, independent of each other; 0x40000 and bits
 * above 0x1000000 have no meaning. The time-stamp operations pass the word
 * on to the verification they run. */
/* sign: detached signature; with node paths, references to elements of one XML input */
#define OT_DETACHED              0x1
/* sign: enveloped signature inside the input; decrypt: only the first encrypted content, returned raw */
#define OT_ENVELOPED             0x2
/* sign: enveloping signature, one object per input file. A word with more than
 * one of 0x4, 0x2, 0x1 signs by the first of them in that order, node paths
 * included: 0x3 is enveloped, 0x5, 0x6 and 0x7 enveloping. */
#define OT_ENVELOPING            0x4
/* sign, encrypt, decrypt, verify: chain check with revocation lists (fetched from the distribution points) */
#define OT_CHECK_REVOCATION      0x8
/* sign, encrypt, decrypt, verify: show the status window afterwards */
#define OT_SHOW_STATUS           0x10
/* sign, encrypt, decrypt, verify: no time-validity check (status[0] stays 'X') */
#define OT_SKIP_TIME_CHECK       0x20
/* sign, encrypt, decrypt, verify: no chain check, so no revocation check */
#define OT_SKIP_CHAIN_CHECK      0x40
/* encrypt: the content of the selected elements, not the elements */
#define OT_ENCRYPT_CONTENT       0x80
/* encrypt: the recipient chooser lists "MY" instead of "AddressBook" */
#define OT_RECIPIENTS_FROM_MY    0x100
/* verify, decrypt: validate against the embedded W3C schemas */
#define OT_VALIDATE_SCHEMA       0x200
/* sign, encrypt: KeyInfo gets X509IssuerSerial */
#define OT_KEYINFO_ISSUER_SERIAL 0x400
/* sign, encrypt: KeyInfo gets X509SubjectName */
#define OT_KEYINFO_SUBJECT_NAME  0x800
/* sign, encrypt: KeyInfo gets X509Certificate */
#define OT_KEYINFO_CERTIFICATE   0x1000
/* sign, encrypt: KeyInfo gets KeyValue */
#define OT_KEYINFO_KEY_VALUE     0x2000
/* sign, encrypt: KeyInfo gets X509SKI */
#define OT_KEYINFO_SKI           0x4000
/* sign, encrypt: KeyInfo gets X509CRL */
#define OT_KEYINFO_CRL           0x8000
/* sign: no "ds" prefix on the signature's elements */
#define OT_NO_DS_PREFIX          0x10000
/* sign, decrypt: the chooser lists only certificates with a usable private key */
#define OT_REQUIRE_PRIVATE_KEY   0x20000
/* sign: SHA-256 digests and signature (wins over 0x100000 and 0x200000); none of the three: SHA-1 */
#define OT_SHA256                0x80000
/* sign: SHA-384 (wins over 0x200000) */
#define OT_SHA384                0x100000
/* sign: SHA-512 */
#define OT_SHA512                0x200000
/* sign: sign the ds:Signature template already in the input (cSigId: its XPath) */
#define OT_SIGN_TEMPLATE         0x400000
/* sign, encrypt, decrypt, verify: dialogs add a suffix to their captions */
#define OT_CAPTION_SUFFIX        0x800000
/* File names in UTF-8, not the ANSI code page: every C export reads the names
 * of cFileNames so; through COM, Sign and Verify hand cFileNames over in
 * UTF-8 with it, while the other methods hand it over in the ANSI code page
 * (set it there only for Sign and Verify) */
#define OT_UTF8_FILE_NAMES       0x1000000

/* One certificate.
 *   certHash      the SHA-1 thumbprint, 20 raw bytes (all zero: none)
 *   serialNumber  the serial number as hexadecimal bytes separated by blanks
 *   subject       the subject's simple display name
 *   issuer        the issuer's simple display name
 *   error         0: no operation sets it; the outcome of the checks is in
 *                 status, and the first failure in the result's error
 *   status        four characters and a NUL: [0] time validity, [1] chain,
 *                 [2] signature, [3] revocation; each '1' passed, '0' failed,
 *                 'X' not checked */
typedef struct CertInfoRecord {
    unsigned char certHash[20];
    char serialNumber[199];
    char subject[199];
    char issuer[199];
    int16_t error;
    char status[6];
} CertInfoRecord;

/* One time-stamp: its policy identifier, the stamped data's digest (20 raw
 * bytes), the digest method's identifier, the creation time as
 * "YYYY-MM-DD hh:mm:ss", its serial number and the request's nonce. */
typedef struct TSInfoRecord {
    char policy[99];
    unsigned char digest[20];
    char digestAlg[49];
    char creationTime[49];
    char serialNumber[99];
    char nonce[49];
} TSInfoRecord;

/* The parameters of one operation.
 *   cFileNames    the input: file names or URLs separated by ";", or "XML:"
 *                 followed by XML text; timestamp, verifyTimestamp: the data
 *   xmlNodePaths  sign: node paths of the references (see below; enveloping:
 *                 one part per XML file, parts separated by "@"); encrypt:
 *                 paths of the elements to encrypt; verifyTimestamp: the token
 *   references    sign: further reference URIs, ";"-separated; timestamp:
 *                 the authority's URL
 *   outputType    the option word (OT_ bits above)
 *   cURIId        sign: Ids for the referenced content, ";"-separated (see
 *                 below); every other operation ignores it (timestamp
 *                 through COM receives ITSProp's cSigId here, unread)
 *   cSigId        sign: Id of the new signature element, or with
 *                 OT_SIGN_TEMPLATE the XPath of the template signature
 *   hmacPassword  sign, verify: the HMAC key text; empty or NULL: sign with
 *                 a certificate
 *   certInfo      the wanted certificates: [0] the signer (sign) or the
 *                 client certificate (timestamp); [0..infoCount-1] the
 *                 recipients (encrypt) or candidates (decrypt); found by
 *                 certHash, else subject, else issuer text
 *   infoCount     how many certInfo entries are given, 0..10; 0 lets the user
 *                 choose. Unused text fields may be NULL or "".
 *
 * Node paths. A token is the text up to the next ";" (text after the last
 * ";" is ignored; an empty token ends the walk). "X" selects the current
 * element; any other token is a count, read as atoi reads it: move that many
 * element siblings forward, then, unless the next token is "X", go down to
 * the first element child. The first token counts among the root's
 * children. Detached and enveloping: after each "X" the next path starts
 * again at the root's children. Examples:
 *   "0;X;"      the root's first element child
 *   "1;X;"      its second element child
 *   "0;2;X;"    the third element child of the first child
 *   "0;X;1;X;"  the first and the second child
 *   "X;"        the root itself (refused in detached mode, -45; enveloping:
 *               the object element; enveloped: the whole document)
 * Enveloped: after a selection the walk stays on the selected element, so
 * later counts move among its siblings or, after a descent, its children;
 * the signature goes into the element where the walk ends.
 * A selected element that carries an Id attribute keeps it and is referenced
 * by it; one without (or with an empty one) gets an Id: the next of cURIId's
 * ";"-terminated list, then the last one followed by a counter (no list:
 * data1, data2...). */
typedef struct PropRecord {
    char *cFileNames;
    char *xmlNodePaths;
    char *references;
    int32_t outputType;
    char *cURIId;
    char *cSigId;
    char *hmacPassword;
    CertInfoRecord certInfo[10];
    int16_t infoCount;
} PropRecord;

/* The outcome of one operation.
 *   xml           the result text, or NULL: xmlLen bytes and a NUL that
 *                 xmlLen does not count (raw decrypt output may hold NULs);
 *                 the caller releases it once with FreeString
 *   xmlLen        its length in bytes
 *   error         1 success, else the first failure (codes below)
 *   errorMessage  that failure's text, at most 199 characters; empty on success
 *   infoCount     valid certInfo entries (time-stamp operations: tsInfo too)
 *   certInfo      sign: the signer; verify: one per signature; encrypt: one
 *                 per recipient; decrypt: the decrypting certificate;
 *                 time-stamps: the authority's certificate
 *   tsInfo        time-stamps; only [0] is written
 *
 * Result codes and their texts (a code whose text is in parentheses has a
 * message of the moment: the text of the failure that occurred):
 *   code  text
 *      1  success (no text)
 *      0  (the caught exception's text, or empty)
 *     -3  "User did not choose certificate"
 *     -4  "Can't acquire private key of certificate"; sign with a key
 *         that cannot sign: "The certificate's key cannot sign: signing
 *         takes an RSA key, or a DSA key with a 160-bit q"
 *     -6  (the exception's text)
 *     -7  (the parser's texts or the XML exception's)
 *     -8  (the DOM exception's text)
 *     -9  "Could not find <Signature> node"
 *    -10  (the exception's text)
 *    -11  "Error acquiring RSA Crypto Service Provider"
 *    -12  (the library's list of verification errors)
 *    -14  "A new certificate could not be created"
 *    -15  "The chain could not be created"
 *    -16  "Certificate is not time-valid"
 *    -17  "Certificates in the chain are not properly time-nested"
 *    -18  "Certificate does not have a valid signature"
 *    -19  "The certificate is not valid in its proposed usage"
 *    -20  "The certificate or certificate chain is based on an untrusted root"
 *    -21  "Certificate was issued by a CA that the original certificate had certified"
 *    -22  "The certificate or certificate chain is based on an untrusted root"
 *    -23  "A CTL used to create this chain was not time-valid"
 *    -24  "A CTL used to create this chain did not have a valid signature"
 *    -25  "A CTL used to create this chain is not valid for this usage"
 *    -26  "Unknown error during chain check"
 *    -27  "The CA store could not be opened"
 *    -28  "The ROOT store could not be opened"
 *    -29  "Could not find issuer certificate"
 *    -30  "Certificate has been revoked"
 *    -31  "Revocation status is unknown or certificate revocation was checked offline"
 *    -32  "Unknown error during CRL check"
 *    -33  "Download of CRL failed"
 *    -34  "Certificate does not have CRL distribution points property"
 *    -35  "Cannot decode CRL DP URL from certificate"
 *    -36  "Download of CRL failed"
 *    -37  (empty)
 *    -38  "Could not get CRL from store"
 *    -39  "There is no Internet connection"
 *    -40  "An error occurred during file download"
 *    -42  "The MY store could not be opened"
 *    -43  "HMAC password is missing"
 *    -44  "Timestamp request not granted"
 *    -45  "Detached signature can't sign root node"
 *    -46  "Invalid signature type"
 *    -48  "Revocation status is unknown or certificate revocation was checked offline"
 *    -50  (the exception's text)
 *    -51  "Document have more than 20 signatures"
 *    -53  "File was not encrypted"
 *    -54  "Digest method not supported"
 *    -55  "Digests doesn't match"
 *    -56  "URL signing is not supported when ENVELOPING signature type is used, use DETACHED instead"
 *    -57  "Error getting XML schema from resources"
 *    -58  "Nonce doesn't match"
 *    -59  "Algorithm not allowed" (followed by the algorithm's URI)
 *    -60  "Signature has no reference"
 *    -61  "Id is carried by more than one element" (followed by the Id)
 *    -62  "Invalid input"
 */
typedef struct ResultRecord {
    char *xml;
    int32_t xmlLen;
    int16_t error;
    char errorMessage[200];
    int16_t infoCount;
    CertInfoRecord certInfo[20];
    TSInfoRecord tsInfo[20];
} ResultRecord;

/* The outcome of the certificate chooser: the chosen certificates (certHash,
 * serialNumber, subject and issuer of the first infoCount entries), their
 * number 0..10, and error 1 chosen, -3 cancelled, -42 the store could not
 * be opened. */
typedef struct CertSelectionRecord {
    CertInfoRecord certInfo[10];
    int16_t infoCount;
    int16_t error;
} CertSelectionRecord;

/* Signs the inputs that prop names (XML Signature, HMAC when prop.hmacPassword
 * is not empty, else with the certificate's key: RSA, or DSA with a 160-bit
 * q; other keys, EC among them, give -4). The result's xml, also when error
 * is not 1, is the caller's to release with FreeString. */
VELDORAN_API ResultRecord sign(PropRecord prop);

/* Verifies every XML Signature of the document that prop.cFileNames names
 * (HMAC ones with prop.hmacPassword, or a password asked for): one certInfo
 * entry per signature, in document order. No xml text is returned.
 * Accepted methods: digests SHA-1, SHA-224, SHA-256, SHA-384, SHA-512;
 * signatures RSA, ECDSA and HMAC with any of those digests, DSA with SHA-1
 * or SHA-256; an HMAC only at its full output length (HMACOutputLength, when
 * given, equal to the digest's size). A signature with any other method
 * (MD5 among them) does not verify: error -59, its status character 2 '0'.
 * So does a signature without a reference, or with a same-document
 * reference to an Id that more than one element carries (error -12). */
VELDORAN_API ResultRecord verify(PropRecord prop);

/* Obtains a time-stamp token for one piece of data from a time-stamp
 * authority (XML time-stamp protocol, SOAP 1.1) and verifies it at once as
 * verifyTimestamp does. Reads:
 *   cFileNames    the data to stamp: a file name, or "XML:" and the text;
 *                 the authority stamps its SHA-1 digest;
 *   references    the authority's address, an absolute http or https URL;
 *   certInfo[0], infoCount  https only: the client certificate, looked up in
 *                 "MY" by thumbprint, subject or issuer; infoCount 0 lets the
 *                 user choose it;
 *   outputType    handed on to the token's verification.
 * The token (its ds:Signature element, UTF-8) is in xml as soon as the
 * answer holds one, also when a later check fails; the caller releases it
 * with FreeString. With error 1, tsInfo[0] holds the stamped details and
 * certInfo the authority's certificate. Every failure of the transport (an
 * address that is not an absolute http or https URL, no connection, the
 * 60-second timeout, an answer over the size bound, empty or not XML, an
 * HTTP status other than 200, a SOAP fault) gives error 0 with its text. */
VELDORAN_API ResultRecord timestamp(PropRecord prop);

/* Checks a stored time-stamp token against the data. Reads:
 *   xmlNodePaths  the token: a file name, or "XML:" and its text;
 *   cFileNames    the stamped data, in the same form as for timestamp;
 *   outputType    the checks of the token's signature, as for verify.
 * The token's signature must verify, its signer must have the time-stamping
 * extended key usage, and the time-stamp information that the signature
 * signs must name SHA-1 and hold the data's digest. tsInfo[0] is filled
 * once the information is read and its digest method accepted (also when
 * the digests differ, error -55). No xml text is returned. */
VELDORAN_API ResultRecord verifyTimestamp(PropRecord prop);

/* Encrypts with XML Encryption (Triple-DES CBC content, the content key sent
 * to each recipient with RSA PKCS #1 v1.5). With prop.xmlNodePaths NULL or
 * empty the one file prop.cFileNames is read as a stream and becomes one
 * EncryptedData document (UTF-8, MimeType from the file's extension);
 * otherwise prop.cFileNames is an XML document (file, URL or "XML:" text)
 * and the elements the node paths select ("X" marks; OT_ENCRYPT_CONTENT:
 * their content) are replaced by EncryptedData, the document keeping its
 * encoding. Recipients: prop.certInfo[0..infoCount-1] (looked up in
 * "AddressBook", or "MY" with OT_RECIPIENTS_FROM_MY, then "MY"), or chosen
 * by the user when infoCount is 0; one certInfo entry per recipient with
 * its checks. The result's xml is the caller's to release with FreeString.
 *
 * Triple-DES CBC carries no integrity check: a changed cipher text can
 * decrypt to changed bytes without any error, above all in the raw form of
 * decrypt. Sign the document, or the file, where that matters. */
#ifndef VELDORAN_NO_PLAIN_ENCRYPT
VELDORAN_API ResultRecord encrypt(PropRecord prop);
#endif
#if defined(__GNUC__)
/* The same export under a second C name. Older C libraries declare
 * `void encrypt(char *, int)` in <unistd.h> under _XOPEN_SOURCE or
 * _GNU_SOURCE; a program that includes that header with those macros
 * defines VELDORAN_NO_PLAIN_ENCRYPT before including this one and calls
 * Veldoran_encrypt, which links to this library's `encrypt`. A program that
 * loads the library at run time asks dlsym(handle, "encrypt") of the
 * library's own handle. */
VELDORAN_API ResultRecord Veldoran_encrypt(PropRecord prop) __asm__("encrypt");
#endif

/* Decrypts the document prop.cFileNames names (file, URL or "XML:" text)
 * with a private key of the user's "MY" store that an EncryptedKey names
 * (else prop.certInfo[0], else the user's choice). Without OT_ENVELOPED
 * every EncryptedData is decrypted in place and the document is returned
 * in its own encoding; with OT_ENVELOPED xml holds the raw bytes of the
 * first EncryptedData: xmlLen of them (they may hold zeros), then a NUL
 * not counted. OT_VALIDATE_SCHEMA validates against the XML Signature and
 * XML Encryption schemas carried inside the library first. certInfo[0] is
 * the decrypting certificate with its checks. See encrypt for the missing
 * integrity check of Triple-DES CBC. The result's xml is the caller's to
 * release with FreeString. */
VELDORAN_API ResultRecord decrypt(PropRecord prop);

/* Releases the xml text of a ResultRecord; NULL is ignored. */
VELDORAN_API void FreeString(char *text);
/* Copies the version text "Veldoran 1.1.0" and its NUL into buffer. */
VELDORAN_API void getVersion(char *buffer);
/* Runs the certificate chooser with mode as its selection mode. */
VELDORAN_API CertSelectionRecord selectDefaultCert(int mode);

/* The entry points of an in-process COM server, for C callers (C++ COM
 * clients use VeldoranCOM.h and CoCreateInstance instead). An HRESULT is a
 * 32-bit code: 0 S_OK, 1 S_FALSE, negative values are failures. */
#ifndef __cplusplus
typedef struct VeldoranGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    unsigned char Data4[8];
} VeldoranGuid;
/* S_OK when no COM object of the library is alive and its class factory is
 * not locked, else S_FALSE. */
VELDORAN_API int32_t DllCanUnloadNow(void);
/* The class object of the one creatable class; CLASS_E_CLASSNOTAVAILABLE
 * (0x80040111) for any other class. */
VELDORAN_API int32_t DllGetClassObject(const VeldoranGuid *clsid, const VeldoranGuid *iid, void **object);
/* Registers the class and the type library in the user's registry; the
 * command line `morvik-reg register <library>` calls this. */
VELDORAN_API int32_t DllRegisterServer(void);
/* Removes what DllRegisterServer wrote; always S_OK. */
VELDORAN_API int32_t DllUnregisterServer(void);
#endif

#ifdef __cplusplus
}
#endif

/* The layout is an external interface: check it wherever the header is
 * compiled, C99 and C++98 included, where a false condition makes an array
 * type of negative size. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VELDORAN_STATIC_ASSERT(cond, text) static_assert(cond, text)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VELDORAN_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#else
#define VELDORAN_LAYOUT_NAME2(line) veldoran_layout_check_##line
#define VELDORAN_LAYOUT_NAME(line) VELDORAN_LAYOUT_NAME2(line)
#define VELDORAN_STATIC_ASSERT(cond, text) \
    typedef char VELDORAN_LAYOUT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
#include <stddef.h>
VELDORAN_STATIC_ASSERT(sizeof(CertInfoRecord) == 626, "CertInfoRecord size");
VELDORAN_STATIC_ASSERT(offsetof(CertInfoRecord, error) == 618, "CertInfoRecord.error");
VELDORAN_STATIC_ASSERT(offsetof(CertInfoRecord, status) == 620, "CertInfoRecord.status");
VELDORAN_STATIC_ASSERT(sizeof(TSInfoRecord) == 365, "TSInfoRecord size");
VELDORAN_STATIC_ASSERT(offsetof(TSInfoRecord, nonce) == 316, "TSInfoRecord.nonce");
VELDORAN_STATIC_ASSERT(sizeof(CertSelectionRecord) == 6264, "CertSelectionRecord size");
VELDORAN_STATIC_ASSERT(offsetof(CertSelectionRecord, error) == 6262, "CertSelectionRecord.error");
#if defined(__i386__)
VELDORAN_STATIC_ASSERT(sizeof(PropRecord) == 6292, "PropRecord size");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, outputType) == 12, "PropRecord.outputType");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, hmacPassword) == 24, "PropRecord.hmacPassword");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, certInfo) == 28, "PropRecord.certInfo");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, infoCount) == 6288, "PropRecord.infoCount");
VELDORAN_STATIC_ASSERT(sizeof(ResultRecord) == 20032, "ResultRecord size");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, error) == 8, "ResultRecord.error");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, errorMessage) == 10, "ResultRecord.errorMessage");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, infoCount) == 210, "ResultRecord.infoCount");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, certInfo) == 212, "ResultRecord.certInfo");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, tsInfo) == 12732, "ResultRecord.tsInfo");
#elif defined(__x86_64__)
VELDORAN_STATIC_ASSERT(sizeof(PropRecord) == 6320, "PropRecord size");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, outputType) == 24, "PropRecord.outputType");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, hmacPassword) == 48, "PropRecord.hmacPassword");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, certInfo) == 56, "PropRecord.certInfo");
VELDORAN_STATIC_ASSERT(offsetof(PropRecord, infoCount) == 6316, "PropRecord.infoCount");
VELDORAN_STATIC_ASSERT(sizeof(ResultRecord) == 20040, "ResultRecord size");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, error) == 12, "ResultRecord.error");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, errorMessage) == 14, "ResultRecord.errorMessage");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, infoCount) == 214, "ResultRecord.infoCount");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, certInfo) == 216, "ResultRecord.certInfo");
VELDORAN_STATIC_ASSERT(offsetof(ResultRecord, tsInfo) == 12736, "ResultRecord.tsInfo");
#endif

#endif /* VELDORAN11_H */
