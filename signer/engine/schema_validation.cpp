/*
 * Sets up a Xerces DOM parser to validate against XML Schemas embedded in the program's resources.
 * Each schema must match a fixed byte size before its grammar is loaded and cached. The entity
 * resolver serves the embedded signature schema wherever it is imported, and an empty source for
 * every other external entity, so parsing never reads files or the network.
 * enableEmbeddedSchemaValidation must run before the parser parses.
 */
#include "signer/engine/schema_validation.h"

#include <cstring>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include "signer/resources/resources.h"

using namespace xercesc;

namespace veldoran {
namespace {

// Pairs of schema resource id and its exact expected size in bytes.
const size_t kSchemaSizes[][2] = {{kSchemaXmlSignature, 10294}, {kSchemaXmlEncryption, 5235}};

// An unlisted id gets 0, so any non-empty resource under it fails the size check.
size_t expectedSize(int id) {
    for (const auto& s : kSchemaSizes)
        if (static_cast<int>(s[0]) == id) return s[1];
    return 0;
}

// Every external entity of the schemas and of the documents they validate:
// the XML Signature schema itself where it is imported, nothing otherwise.
class EmbeddedSchemaResolver : public EntityResolver {
public:
    InputSource* resolveEntity(const XMLCh* const, const XMLCh* const systemId) override {
        // The one byte is never read; the sources below give a length of 0.
        static const XMLByte nothing[1] = {0};
        // Matched anywhere in the system id, so any path or URL ending in this schema's name gets
        // the embedded copy.
        if (systemId && std::u16string_view(systemId).find(u"xmldsig-core-schema.xsd") != std::u16string_view::npos) {
            if (const morvik::base::Resource* r = resources().find("SCHEMAS", kSchemaXmlSignature))
                return new MemBufInputSource(static_cast<const XMLByte*>(r->data), r->size, u"Veldoran", false);
        }
        // An empty source makes the entity expand to nothing instead of being fetched.
        return new MemBufInputSource(nothing, 0, u"refused-external-entity", false);
    }
};

EmbeddedSchemaResolver& schemaResolver() {
    // One resolver for the whole program, since the parser keeps only a pointer to it.
    static EmbeddedSchemaResolver r;
    return r;
}

}  // namespace

bool enableEmbeddedSchemaValidation(XercesDOMParser& parser, std::initializer_list<int> schemaIds,
                                    ResultRecord& result) {
    // An external DTD could load entities before the resolver applies, so it is switched off.
    parser.setLoadExternalDTD(false);
    parser.setEntityResolver(&schemaResolver());
    for (int id : schemaIds) {
        const morvik::base::Resource* r = resources().find("SCHEMAS", id);
        if (!r || r->size != expectedSize(id)) {
            recordCode(result, kSchemaResource);
            return false;
        }
        MemBufInputSource source(static_cast<const XMLByte*>(r->data), r->size, u"Veldoran", false);
        // The final true caches the grammar in the parser; a null result means the schema did not
        // load and records -57.
        if (!parser.loadGrammar(source, Grammar::SchemaGrammarType, true)) {
            recordCode(result, kSchemaResource);
            return false;
        }
    }
    parser.setDoNamespaces(true);
    parser.setDoSchema(true);
    parser.setValidationSchemaFullChecking(true);
    parser.setValidationScheme(XercesDOMParser::Val_Always);
    // Validation uses the cached grammars loaded above.
    parser.useCachedGrammarInParse(true);
    // Only the embedded grammars count: a schema location named in the
    // document is not followed.
    parser.setLoadSchema(false);
    return true;
}

}  // namespace veldoran
