#include "invoice/resources.h"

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
// File and product version 1.0.0.2; the library registers itself.
const char kVersion[] = "FileVersion=1.0.0.2\nProductVersion=1.0.0.2\nOLESelfRegister=\n";
}  // namespace

const morvik::base::ResourceModule& resources() {
    static const morvik::base::ResourceModule module({
        {"TYPELIB", 1, ruvel14_typelib, ruvel14_typelib_size},
        {"REGISTRY", kRegistryScript, ruvel14_registry, ruvel14_registry_size},
        {"SCHEMAS", kInvoiceSchema, ruvel14_schema_invoice, ruvel14_schema_invoice_size},
        {"SCHEMAS", kSignatureSchema, ruvel14_schema_signature, ruvel14_schema_signature_size},
        {"SCHEMAS", kXadesSchema, ruvel14_schema_xades, ruvel14_schema_xades_size},
        {"VERSION", 1, kVersion, sizeof kVersion - 1},
    });
    return module;
}

}  // namespace ruvel14
