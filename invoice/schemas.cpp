/*
 * Keeps where the three schema files live in registry settings, installs the built-in copies at
 * those paths, and resolves schema imports to them. Each operation walks kSettings, whose rows tie
 * a registry value name, the SchemaPaths member it fills, the import name and the resource id
 * together, so one row drives the read, the write, the install and the lookup. schemaPaths starts
 * from defaultSchemaPaths and overrides each value that is stored. saveSchemaPaths writes all
 * three inside one begin/commit. installSchemas copies the resources to the paths, and
 * SchemaResolver answers parser entity requests from the same SchemaPaths.
 */
#include "invoice/schemas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

#include "invoice/resources.h"
#include "platform/base/codepage.h"
#include "platform/base/file_status.h"
#include "platform/base/paths.h"
#include "platform/com/registry.h"

namespace ruvel14 {

namespace {

constexpr const char16_t* kDsigNs = u"http://www.w3.org/2000/09/xmldsig#";
constexpr const char16_t* kXadesNs = u"http://uri.etsi.org/01903/v1.1.1#";

// One row per schema: value is the registry value name, path points at the SchemaPaths member it
// sets, name is the file name imports use, resource is the id in the SCHEMAS resource table.
struct Setting {
    const char* value;
    std::string SchemaPaths::*path;
    const char* name;
    int resource;
};
const Setting kSettings[] = {
    {"InvoiceSchema", &SchemaPaths::invoice, kInvoiceSchemaName, kInvoiceSchema},
    {"SignatureSchema", &SchemaPaths::signature, kSignatureSchemaName, kSignatureSchema},
    {"XadesSchema", &SchemaPaths::xades, kXadesSchemaName, kXadesSchema},
};

// Lowers ASCII letters only; every other byte, including UTF-8 multibyte sequences, passes
// unchanged, so the comparison ignores case only for A to Z.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The last name of a path or URI (either separator), in lower case: the
// imports name their files as Windows does, without regard to case.
std::string lastName(const std::string& s) {
    size_t slash = s.find_last_of("/\\");
    return lower(slash == std::string::npos ? s : s.substr(slash + 1));
}

}  // namespace

SchemaPaths defaultSchemaPaths() {
    SchemaPaths p;
    // Example: if userRoot() returns /home/u, the invoice schema defaults to
    // /home/u/ruvel14/RUVEL_1-4_PreprostiRacun.xsd.
    std::string dir = morvik::base::userRoot() + "/ruvel14/";
    for (const Setting& s : kSettings) p.*s.path = dir + s.name;
    return p;
}

bool schemaPaths(SchemaPaths& paths, std::string* error) {
    using namespace morvik::com;
    SchemaPaths p = defaultSchemaPaths();
    // rc carries the first failure: when opening fails the loop reads nothing, and a read error
    // stops the loop with that code.
    std::unique_ptr<Registry> r;
    LONG rc = Registry::open(r);
    for (const Setting& s : kSettings) {
        if (rc != ERROR_SUCCESS) break;
        std::string text;
        rc = r->getString(kSettingsKey, s.value, text);
        // An empty stored string counts as unset and keeps the default.
        if (rc == ERROR_SUCCESS && !text.empty()) p.*s.path = text;
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;  // not set: the default
    }
    if (rc != ERROR_SUCCESS) {
        if (error)
            *error = "The schema settings could not be read from " + Registry::databasePath() + ": " +
                     registryErrorText(rc);
        return false;
    }
    // paths is assigned only on success, so a failed read leaves the caller's previous values
    // untouched.
    paths = std::move(p);
    return true;
}

bool saveSchemaPaths(const SchemaPaths& paths, std::string* error) {
    using namespace morvik::com;
    for (const Setting& s : kSettings) {
        // Checked before the registry is opened, so one empty or relative path means nothing is
        // written.
        if ((paths.*s.path).empty() || (paths.*s.path)[0] != '/') {
            if (error) *error = std::string(s.value) + " must be an absolute path";
            return false;
        }
    }
    std::unique_ptr<Registry> r;
    LONG rc = Registry::open(r);
    // The key creation and the three writes sit between begin and commit; after any failure
    // rollback is called instead. r can be null when open failed, hence the check before rollback.
    if (rc == ERROR_SUCCESS) rc = r->begin();
    if (rc == ERROR_SUCCESS) rc = r->createKey(kSettingsKey);
    for (const Setting& s : kSettings)
        if (rc == ERROR_SUCCESS) rc = r->setValue(kSettingsKey, s.value, RegValue::string(paths.*s.path));
    if (rc == ERROR_SUCCESS) rc = r->commit();
    else if (r) r->rollback();
    if (rc != ERROR_SUCCESS && error)
        *error = "cannot write the settings to " + Registry::databasePath() + ": " + registryErrorText(rc);
    return rc == ERROR_SUCCESS;
}

bool installSchemas(const SchemaPaths& paths, std::string* error) {
    // failed removes only these; a target that existed before and was already replaced keeps its
    // new content.
    std::vector<std::string> made;  // files that were not there before
    auto failed = [&](const std::string& why) {
        for (const std::string& f : made) unlink(f.c_str());
        if (error) *error = why;
        return false;
    };
    // What is not a regular file is refused before any file is written, so
    // that a refusal leaves every target as it was.
    for (const Setting& s : kSettings) {
        const std::string inTheWay = morvik::base::notRegularFile(paths.*s.path);
        if (!inTheWay.empty()) return failed("cannot write " + paths.*s.path + ": " + inTheWay);
    }
    for (const Setting& s : kSettings) {
        const std::string& path = paths.*s.path;
        const morvik::base::Resource* res = resources().find("SCHEMAS", s.resource);
        if (!res) return failed(std::string("missing schema resource ") + std::to_string(s.resource));
        // Example: "/a/b.xsd" gives dir "/a"; "/b.xsd" has slash 0 and gives "/"; "/a/" ends in a
        // slash and is refused. A path without '/' is refused by the path[0] test.
        size_t slash = path.rfind('/');
        if (path.empty() || path[0] != '/' || slash == path.size() - 1)
            return failed("not an absolute file path: " + path);
        const std::string dir = path.substr(0, slash == 0 ? 1 : slash);
        if (!morvik::base::makeDirectories(dir, 0755)) {
            // errno is saved at once, since the fileStatus call below may change it.
            const int why = errno;
            morvik::base::FileStatus st;
            // A non-directory already at dir gets its own message instead of the raw errno text.
            const bool inTheWay = morvik::base::fileStatus(dir, st) && !S_ISDIR(st.mode);
            return failed("cannot create the folder " + dir + ": " +
                          (inTheWay ? std::string("a file of that name is in the way") : std::strerror(why)));
        }
        morvik::base::FileWrite written;
        if (!morvik::base::writeFileAtomically(path, std::string(res->bytes()), 0644, &written))
            return failed("cannot write " + path + ": " + written.error);
        // Only files this call created are recorded for removal.
        if (!written.created.empty()) made.push_back(written.created);
    }
    return true;
}

// Namespace and location pairs; the locations are bare import names, which pathFor maps by last
// name to the configured files.
std::string externalSchemaLocation() {
    return "http://www.w3.org/2000/09/xmldsig# " + std::string(kSignatureSchemaName) +
           " http://uri.etsi.org/01903/v1.1.1# " + kXadesSchemaName;
}

std::string SchemaResolver::pathFor(const std::u16string& systemId, const std::u16string& nameSpace) const {
    // Namespace matches come first, so an import of either signature namespace finds the
    // configured file whatever location it names.
    if (nameSpace == kDsigNs) return paths_.signature;
    if (nameSpace == kXadesNs) return paths_.xades;
    std::string id = morvik::base::utf16ToUtf8(systemId);
    for (const Setting& s : kSettings) {
        const std::string& path = paths_.*s.path;
        // Either the exact configured path or, ignoring ASCII case, the import name as last name;
        // e.g. "../xsd/ruvel_1-4_preprostiracun_xades.xsd" gives paths_.xades.
        if (id == path || lastName(id) == lower(s.name)) return path;
    }
    return {};
}

xercesc::InputSource* SchemaResolver::resolveEntity(xercesc::XMLResourceIdentifier* id) {
    if (!id) return nullptr;
    auto text = [](const XMLCh* s) {
        return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string();
    };
    std::u16string nameSpace;
    // Only schema imports and grammar requests take their namespace into account; for other
    // entities only the system id is matched.
    if (id->getResourceIdentifierType() == xercesc::XMLResourceIdentifier::SchemaImport ||
        id->getResourceIdentifierType() == xercesc::XMLResourceIdentifier::SchemaGrammar)
        nameSpace = text(id->getNameSpace());
    std::string path = pathFor(text(id->getSystemId()), nameSpace);
    if (!path.empty()) {
        std::u16string wide = morvik::base::utf8ToUtf16(path);
        // The parser takes ownership of the returned input source.
        return new xercesc::LocalFileInputSource(reinterpret_cast<const XMLCh*>(wide.c_str()));
    }
    // Unmatched entities get an empty buffer instead of nullptr; nullptr would let the parser
    // fetch the system id by itself.
    static const XMLByte kNothing[] = "";
    return new xercesc::MemBufInputSource(kNothing, 0, "ruvel14-nothing");
}

}  // namespace ruvel14
