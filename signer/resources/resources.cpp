#include <cstring>
#include <string>
#include <vector>

#include "platform/base/lasting.h"
#include "signer/resources/resources.h"

extern "C" {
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

// The product's name and version, as the version text and the version record give it.
constexpr const char* kProductText = "Veldoran 1.1.0";

struct StringEntry {
    int id;
    const char* text;
};

// The library's string table (ANSI code page).
const StringEntry kStrings[] = {
    {100, kProductText},
    {102, "Could not get CRL from store"},
    {103, "Revocation status is unknown or certificate revocation was checked offline"},
    {104, "The certificate or certificate chain is based on an untrusted root"},
    {105, "Certificate has been revoked"},
    {106, "Certificate does not have CRL distribution points property"},
    {107, "Cannot decode CRL DP URL from certificate"},
    {109, "Download of CRL failed"},
    {110, "User did not choose certificate"},
    {111, "URL signing is not supported when ENVELOPING signature type is used, use DETACHED instead"},
    {112, "Detached signature can't sign root node"},
    {113, "Invalid signature type"},
    {114, "Could not find <Signature> node"},
    {115, "Error getting XML schema from resources"},
    {116, "A new certificate could not be created"},
    {117, "HMAC password is missing"},
    {119, "Document have more than 20 signatures"},
    {120, "File was not encrypted"},
    {121, "Can't acquire private key of certificate"},
    {122, "Digest method not supported"},
    {123, "Digests doesn't match"},
    {124, "Nonce doesn't match"},
    {125, "Timestamp request not granted"},
    {126, "There is no Internet connection"},
    {127, "An error occurred during file download"},
    {128, "Certificate is time valid"},
    {129, "Certificate is not time valid"},
    {130, "Certificate time validity could not be determined"},
    {131, "Certificate chain is complete"},
    {132, "Certificate chain is not complete"},
    {133, "Certificate chain validity could not be determined"},
    {134, "Certificate was not revoked"},
    {135, "Certificate was revoked"},
    {136, "Certificate revocation status could not be determined"},
    {137, "Signature is valid"},
    {138, "Signature is not valid"},
    {139, "The chain could not be created"},
    {140, "Certificate is not time-valid"},
    {141, "Certificates in the chain are not properly time-nested"},
    {142, "Certificate does not have a valid signature"},
    {143, "The certificate is not valid in its proposed usage"},
    {144, "Certificate was issued by a CA that the original certificate had certified"},
    {145, "A CTL used to create this chain was not time-valid"},
    {146, "A CTL used to create this chain did not have a valid signature"},
    {147, "A CTL used to create this chain is not valid for this usage"},
    {148, "Unknown error during chain check"},
    {149, "The CA store could not be opened"},
    {150, "The ROOT store could not be opened"},
    {151, "Could not find issuer certificate"},
    {152, "Unknown error during CRL check"},
    {153, "The MY store could not be opened"},
    {154, "Error acquiring RSA Crypto Service Provider"},
    {155, "Choose certificate(s) to encrypt with"},
    {156, "Choose certificate to decrypt with"},
    {157, "Choose certificate to use for SSL"},
    {158, "Choose certificate to sign with"},
    {159, "Issued to"},
    {160, "Issued by"},
    {161, "Expiration Date"},
    {162, "Serial No"},
    {163, "Select Certificate"},
    {164, "HMAC"},
    {165, "Status"},
    {166, "- MORVIK Veldoran"},
    {170, "Algorithm not allowed"},
    {171, "Signature has no reference"},
    {172, "Id is carried by more than one element"},
    {173, "Invalid input"},
    {174, "No document can hold the signature for this input and signature type"},
    {175, "Node path leaves no element to select or to hold the signature"},
    {176, "Cannot read input file"},
    {177, "Invalid time-stamp creation time"},
    {200, "The XML libraries could not be started"},
    // Encryption and decryption.
    {220, "Decryption failed: wrong key or damaged cipher text"},
    {221, "The recipient's certificate holds no RSA key"},
    {222, "The result would be larger than 2 GB"},
    {223, "Decrypted content holds more than %d further EncryptedData elements"},
    {224, "An algorithm is not named: no Algorithm attribute on "},
    {225, "Unsupported encryption method: "},
    {226, "The EncryptedData holds data, not XML: decrypt it in the raw form to get its bytes"},
    {227, "The decrypted content cannot take the place of the document element: it is not one element"},
    {228, "The cipher text holds no data after its initialisation vector"},
    {229, "The EncryptedData has neither a CipherValue nor a CipherReference"},
    {230, "The cipher text is not a whole number of cipher blocks"},
    {231, "The EncryptedData carries no EncryptedKey"},
    {232, "The document holds more EncryptedKey elements than can be looked up: "},
    {233, "A CipherReference is not supported: the cipher text must be in a CipherValue"},
    {234, "No key found in the EncryptedKey elements tried: at most %d besides the one that names the certificate"},
};

std::vector<morvik::base::Resource>& registered() {
    static morvik::base::Lasting<std::vector<morvik::base::Resource>> entries;
    return *entries;
}

std::vector<morvik::base::Resource> collect() {
    std::vector<morvik::base::Resource> all;
    for (const StringEntry& s : kStrings) all.push_back({"STRING", s.id, s.text, std::strlen(s.text)});
    all.push_back({"SCHEMAS", kSchemaXmlSignature, veldoran_schema_xmldsig, veldoran_schema_xmldsig_size});
    all.push_back({"SCHEMAS", kSchemaXmlEncryption, veldoran_schema_xenc, veldoran_schema_xenc_size});
    all.push_back({"TYPELIB", kTypeLibrary, veldoran_typelib, veldoran_typelib_size});
    all.push_back({"REGISTRY", kRegistryScript, veldoran_registry_script, veldoran_registry_script_size});
    // File and product version 1.1.0, the product's name and description,
    // English (United States) with the Windows Latin code page; the library
    // registers itself.
    static const std::string version = morvik::base::versionRecord("1.1.0.0", "1.1.0.0", false) +
                                       "ProductName=" + kProductText + "\nFileDescription=" + kProductText +
                                       "\nLanguage=0409\nCodePage=1252\nOLESelfRegister=\n";
    all.push_back({morvik::base::kVersionType, morvik::base::kVersionRecordId, version.data(), version.size()});
    for (const morvik::base::Resource& r : registered()) all.push_back(r);
    return all;
}

}  // namespace

ResourceRegistration::ResourceRegistration(std::initializer_list<morvik::base::Resource> entries) {
    for (const morvik::base::Resource& r : entries) registered().push_back(r);
}

// Not destroyed with the static objects: a call still running while the
// process exits reads it. Freed by the library's own last step instead.
morvik::base::Lasting<morvik::base::ResourceModule>* builtModule = nullptr;

const morvik::base::ResourceModule& resources() {
    static morvik::base::Lasting<morvik::base::ResourceModule> module(collect());
    // Noted once, under the same guard as the module itself: calls on other
    // threads only read it.
    static const bool noted = (builtModule = &module, true);
    (void)noted;
    return *module;
}

namespace {
__attribute__((destructor)) void freeResources() {
    if (builtModule) builtModule->get().~ResourceModule();
    registered().~vector();
}
}  // namespace

}  // namespace veldoran
