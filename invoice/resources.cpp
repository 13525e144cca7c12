#include "invoice/resources.h"

#include <string>

extern "C" {
extern const unsigned char ruvel14_typelib[];
extern const size_t ruvel14_typelib_size;
extern const unsigned char ruvel14_registry[];
extern const size_t ruvel14_registry_size;
extern const unsigned char ruvel14_schema_invoice[];
extern const size_t ruvel14_schema_invoice_size;
extern const unsigned char ruvel14_schema_signature[];
extern const size_t ruvel14_schema_signature_size;
extern const unsigned char ruvel14_schema_xades[];
extern const size_t ruvel14_schema_xades_size;
}

namespace ruvel14 {

const morvik::base::ResourceModule& resources() {
    static const std::string version = morvik::base::versionRecord("1.0.0.2", "1.0.0.2", true);
    static const morvik::base::ResourceModule module({
        {"TYPELIB", 1, ruvel14_typelib, ruvel14_typelib_size},
        {"REGISTRY", kRegistryScript, ruvel14_registry, ruvel14_registry_size},
        {"SCHEMAS", kInvoiceSchema, ruvel14_schema_invoice, ruvel14_schema_invoice_size},
        {"SCHEMAS", kSignatureSchema, ruvel14_schema_signature, ruvel14_schema_signature_size},
        {"SCHEMAS", kXadesSchema, ruvel14_schema_xades, ruvel14_schema_xades_size},
        {morvik::base::kVersionType, morvik::base::kVersionRecordId, version.data(), version.size()},
    });
    return module;
}

}  // namespace ruvel14
