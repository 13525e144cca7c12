// The component's resources: type library (TYPELIB 1), registry script
// (REGISTRY 102), the schemas (SCHEMAS 202 to 204), the version record.
#pragma once
#include "platform/base/resources.h"

namespace ruvel14 {

constexpr int kRegistryScript = 102;
constexpr int kInvoiceSchema = 202;
constexpr int kSignatureSchema = 203;
constexpr int kXadesSchema = 204;

const morvik::base::ResourceModule& resources();

}  // namespace ruvel14
