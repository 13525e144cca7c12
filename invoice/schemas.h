// The three schemas the invoice verification reads: where they are (settings
// of the component), installing them there from the resources, and the
// entity resolver that maps their imports of one another to those settings.
#pragma once
#include <string>

#include <xercesc/util/XMLEntityResolver.hpp>

namespace ruvel14 {

// The names the schemas import one another by; the resolver maps them.
constexpr const char* kInvoiceSchemaName = "RUVEL_1-4_PreprostiRacun.xsd";
constexpr const char* kSignatureSchemaName = "RUVEL_1-4_PreprostiRacun_signature.xsd";
constexpr const char* kXadesSchemaName = "RUVEL_1-4_PreprostiRacun_XAdES.xsd";

// The registry key whose values (InvoiceSchema, SignatureSchema, XadesSchema)
// hold the paths.
constexpr const char* kSettingsKey = "HKCU\\Software\\MORVIK\\Ruvel14";

struct SchemaPaths {
    std::string invoice;
    std::string signature;
    std::string xades;
};

// $MORVIK_HOME/ruvel14/<name> for each.
SchemaPaths defaultSchemaPaths();
// The settings, a default for each one not set. False with a reason when
// they cannot be read: the defaults are then no answer, they may be other
// files than the ones configured.
bool schemaPaths(SchemaPaths& paths, std::string* error);
// Stores the settings; false with a reason.
bool saveSchemaPaths(const SchemaPaths& paths, std::string* error);
// Writes the resource copies to the paths (absolute), each file whole or
// not at all; false with a reason, and the files it had newly made are
// removed again.
bool installSchemas(const SchemaPaths& paths, std::string* error);

// The external schema location for the two signature namespaces, by the
// import names (the resolver finds the files, whatever their paths hold).
std::string externalSchemaLocation();

// Answers an import of one of the three schemas (by namespace or by name)
// with the file at its setting, and every other external entity with
// nothing: no document or schema reaches the network or another file.
class SchemaResolver : public xercesc::XMLEntityResolver {
public:
    explicit SchemaResolver(SchemaPaths paths) : paths_(std::move(paths)) {}
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* id) override;
    // The path an import resolves to; empty for anything else.
    std::string pathFor(const std::u16string& systemId, const std::u16string& nameSpace) const;

private:
    SchemaPaths paths_;
};

}  // namespace ruvel14
