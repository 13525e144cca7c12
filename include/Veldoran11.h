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

/* Option bits of outputType. */
#define OT_DETACHED              0x1
#define OT_ENVELOPED             0x2
#define OT_ENVELOPING            0x4
#define OT_CHECK_REVOCATION      0x8
#define OT_SHOW_STATUS           0x10
#define OT_SKIP_TIME_CHECK       0x20
#define OT_SKIP_CHAIN_CHECK      0x40
#define OT_ENCRYPT_CONTENT       0x80
#define OT_RECIPIENTS_FROM_MY    0x100
#define OT_VALIDATE_SCHEMA       0x200
#define OT_KEYINFO_ISSUER_SERIAL 0x400
#define OT_KEYINFO_SUBJECT_NAME  0x800
#define OT_KEYINFO_CERTIFICATE   0x1000
#define OT_KEYINFO_KEY_VALUE     0x2000
#define OT_KEYINFO_SKI           0x4000
#define OT_KEYINFO_CRL           0x8000
#define OT_NO_DS_PREFIX          0x10000
#define OT_REQUIRE_PRIVATE_KEY   0x20000
#define OT_SHA256                0x80000
#define OT_SHA384                0x100000
#define OT_SHA512                0x200000
#define OT_SIGN_TEMPLATE         0x400000
#define OT_CAPTION_SUFFIX        0x800000
#define OT_UTF8_FILE_NAMES       0x1000000

/* One certificate: thumbprint, serial text, names and four status characters
 * ([0] time, [1] chain, [2] signature, [3] revocation: '1', '0' or 'X'). */
typedef struct CertInfoRecord {
    unsigned char certHash[20];
    char serialNumber[199];
    char subject[199];
    char issuer[199];
    int16_t error;
    char status[6];
} CertInfoRecord;

/* One time-stamp. */
typedef struct TSInfoRecord {
    char policy[99];
    unsigned char digest[20];
    char digestAlg[49];
    char creationTime[49];
    char serialNumber[99];
    char nonce[49];
} TSInfoRecord;

/* The parameters of one operation. */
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

/* The outcome of one operation. xml is released with FreeString. */
typedef struct ResultRecord {
    char *xml;
    int32_t xmlLen;
    int16_t error;
    char errorMessage[200];
    int16_t infoCount;
    CertInfoRecord certInfo[20];
    TSInfoRecord tsInfo[20];
} ResultRecord;

/* The outcome of the certificate chooser. */
typedef struct CertSelectionRecord {
    CertInfoRecord certInfo[10];
    int16_t infoCount;
    int16_t error;
} CertSelectionRecord;

/* Signs the inputs that prop names (XML Signature, HMAC when prop.hmacPassword
 * is not empty). The result's xml, also when error is not 1, is the caller's
 * to release with FreeString. */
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
 * certInfo the authority's certificate. */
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
VELDORAN_API ResultRecord encrypt(PropRecord prop);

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
