/*
 * Builds the library's single resource module from three tables: a string table of messages keyed
 * by numeric id, a table of embedded files (schemas, type library, registry script and the version
 * record), and the status icons table declared with the module. The strings and the version record
 * are constants fixed at compile time. The embedded files' table and the module are function-local
 * statics, created on the first call to resources(), and every later call returns that same
 * module.
 */
#include <cstddef>

#include "signer/resources/resources.h"

extern "C" {
// Each embedded file is a byte array paired with its length in bytes, declared with C linkage so
// the names are not mangled.
extern const unsigned char veldoran_schema_xmldsig[];
extern const size_t veldoran_schema_xmldsig_size;
extern const unsigned char veldoran_schema_xenc[];
extern const size_t veldoran_schema_xenc_size;
extern const unsigned char veldoran_typelib[];
extern const size_t veldoran_typelib_size;
extern const unsigned char veldoran_registry_script[];
extern const size_t veldoran_registry_script_size;
}

namespace veldoran {
namespace {

using morvik::base::Resource;
using morvik::base::stringResource;

// The product's name and version, as the version text and the version record give it.
#define VELDORAN_PRODUCT_TEXT "Veldoran 1.1.0"

// The library's string table (ANSI code page).
constexpr Resource kStrings[] = {
    stringResource(100, VELDORAN_PRODUCT_TEXT),
    stringResource(102, "Could not get CRL from store"),
    stringResource(103, "Revocation status is unknown or certificate revocation was checked offline"),
    stringResource(104, "The certificate or certificate chain is based on an untrusted root"),
    stringResource(105, "Certificate has been revoked"),
    stringResource(106, "Certificate does not have CRL distribution points property"),
    stringResource(107, "Cannot decode CRL DP URL from certificate"),
    stringResource(109, "Download of CRL failed"),
    stringResource(110, "User did not choose certificate"),
    stringResource(111, "URL signing is not supported when ENVELOPING signature type is used, use DETACHED instead"),
    stringResource(112, "Detached signature can't sign root node"),
    stringResource(113, "Invalid signature type"),
    stringResource(114, "Could not find <Signature> node"),
    stringResource(115, "Error getting XML schema from resources"),
    stringResource(116, "A new certificate could not be created"),
    stringResource(117, "HMAC password is missing"),
    stringResource(119, "Document have more than 20 signatures"),
    stringResource(120, "File was not encrypted"),
    stringResource(121, "Can't acquire private key of certificate"),
    stringResource(122, "Digest method not supported"),
    stringResource(123, "Digests doesn't match"),
    stringResource(124, "Nonce doesn't match"),
    stringResource(125, "Timestamp request not granted"),
    stringResource(126, "There is no Internet connection"),
    stringResource(127, "An error occurred during file download"),
    stringResource(128, "Certificate is time valid"),
    stringResource(129, "Certificate is not time valid"),
    stringResource(130, "Certificate time validity could not be determined"),
    stringResource(131, "Certificate chain is complete"),
    stringResource(132, "Certificate chain is not complete"),
    stringResource(133, "Certificate chain validity could not be determined"),
    stringResource(134, "Certificate was not revoked"),
    stringResource(135, "Certificate was revoked"),
    stringResource(136, "Certificate revocation status could not be determined"),
    stringResource(137, "Signature is valid"),
    stringResource(138, "Signature is not valid"),
    stringResource(139, "The chain could not be created"),
    stringResource(140, "Certificate is not time-valid"),
    stringResource(141, "Certificates in the chain are not properly time-nested"),
    stringResource(142, "Certificate does not have a valid signature"),
    stringResource(143, "The certificate is not valid in its proposed usage"),
    stringResource(144, "Certificate was issued by a CA that the original certificate had certified"),
    stringResource(145, "A CTL used to create this chain was not time-valid"),
    stringResource(146, "A CTL used to create this chain did not have a valid signature"),
    stringResource(147, "A CTL used to create this chain is not valid for this usage"),
    stringResource(148, "Unknown error during chain check"),
    stringResource(149, "The CA store could not be opened"),
    stringResource(150, "The ROOT store could not be opened"),
    stringResource(151, "Could not find issuer certificate"),
    stringResource(152, "Unknown error during CRL check"),
    stringResource(153, "The MY store could not be opened"),
    stringResource(154, "Error acquiring RSA Crypto Service Provider"),
    stringResource(155, "Choose certificate(s) to encrypt with"),
    stringResource(156, "Choose certificate to decrypt with"),
    stringResource(157, "Choose certificate to use for SSL"),
    stringResource(158, "Choose certificate to sign with"),
    stringResource(159, "Issued to"),
    stringResource(160, "Issued by"),
    stringResource(161, "Expiration Date"),
    stringResource(162, "Serial No"),
    stringResource(163, "Select Certificate"),
    stringResource(164, "HMAC"),
    stringResource(165, "Status"),
    stringResource(166, "- MORVIK Veldoran"),
    stringResource(170, "Algorithm not allowed"),
    stringResource(171, "Signature has no reference"),
    stringResource(172, "Id is carried by more than one element"),
    stringResource(173, "Invalid input"),
    stringResource(174, "No document can hold the signature for this input and signature type"),
    stringResource(175, "Node path leaves no element to select or to hold the signature"),
    stringResource(176, "Cannot read input file"),
    stringResource(177, "Invalid time-stamp creation time"),
    stringResource(200, "The XML libraries could not be started"),
    // Encryption and decryption.
    stringResource(220, "Decryption failed: wrong key or damaged cipher text"),
    stringResource(221, "The recipient's certificate holds no RSA key"),
    stringResource(222, "The result would be larger than 2 GB"),
    stringResource(223, "Decrypted content holds more than %d further EncryptedData elements"),
    stringResource(224, "An algorithm is not named: no Algorithm attribute on "),
    stringResource(225, "Unsupported encryption method: "),
    stringResource(226, "The EncryptedData holds data, not XML: decrypt it in the raw form to get its bytes"),
    stringResource(227, "The decrypted content cannot take the place of the document element: it is not one element"),
    stringResource(228, "The cipher text holds no data after its initialisation vector"),
    stringResource(229, "The EncryptedData has neither a CipherValue nor a CipherReference"),
    stringResource(230, "The cipher text is not a whole number of cipher blocks"),
    stringResource(231, "The EncryptedData carries no EncryptedKey"),
    stringResource(232, "The document holds more EncryptedKey elements than can be looked up: "),
    stringResource(233, "A CipherReference is not supported: the cipher text must be in a CipherValue"),
    stringResource(234, "No key found in the EncryptedKey elements tried: at most %d besides the one that names the certificate"),
};

// File and product version 1.1.0, the product's name and description,
// English (United States) with the Windows Latin code page; the library
// registers itself.
constexpr char kVersionRecord[] = MORVIK_VERSION_RECORD("1.1.0.0", "1.1.0.0") "ProductName=" VELDORAN_PRODUCT_TEXT
    "\nFileDescription=" VELDORAN_PRODUCT_TEXT "\nLanguage=0409\nCodePage=1252\nOLESelfRegister=\n";

}  // namespace

// Every table in static storage and nothing on the heap: a call still
// running while the process exits reads them, and nothing is left to free
// when the library is unloaded.
const morvik::base::ResourceModule& resources() {
    // The embedded files' sizes are known only when the library is linked.
    static const Resource kEmbedded[] = {
        {"SCHEMAS", kSchemaXmlSignature, veldoran_schema_xmldsig, veldoran_schema_xmldsig_size},
        {"SCHEMAS", kSchemaXmlEncryption, veldoran_schema_xenc, veldoran_schema_xenc_size},
        {"TYPELIB", kTypeLibrary, veldoran_typelib, veldoran_typelib_size},
        {"REGISTRY", kRegistryScript, veldoran_registry_script, veldoran_registry_script_size},
        {morvik::base::kVersionType, morvik::base::kVersionRecordId, kVersionRecord, sizeof kVersionRecord - 1},
    };
    // The module is created once, on the first call; C++ makes that initialisation thread-safe,
    // and later calls return a reference to the same object.
    static const morvik::base::ResourceModule module({kStrings, kEmbedded, kStatusIcons});
    return module;
}

}  // namespace veldoran
