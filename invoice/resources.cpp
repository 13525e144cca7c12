#include "invoice/resources.h"

#include <cstddef>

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

namespace {
constexpr char kVersionRecord[] = MORVIK_VERSION_RECORD("1.0.0.2", "1.0.0.2") "OLESelfRegister=\n";
}  // namespace

// In static storage, nothing on the heap: nothing to free at exit or unloading.
const morvik::base::ResourceModule& resources() {
    // The embedded files' sizes are known only when the library is linked.
    static const morvik::base::Resource kEmbedded[] = {
        {"TYPELIB", 1, ruvel14_typelib, ruvel14_typelib_size},
        {"REGISTRY", kRegistryScript, ruvel14_registry, ruvel14_registry_size},
        {"SCHEMAS", kInvoiceSchema, ruvel14_schema_invoice, ruvel14_schema_invoice_size},
        {"SCHEMAS", kSignatureSchema, ruvel14_schema_signature, ruvel14_schema_signature_size},
        {"SCHEMAS", kXadesSchema, ruvel14_schema_xades, ruvel14_schema_xades_size},
        {morvik::base::kVersionType, morvik::base::kVersionRecordId, kVersionRecord, sizeof kVersionRecord - 1},
    };
    static const morvik::base::ResourceModule module({kEmbedded});
    return module;
}

}  // namespace ruvel14
