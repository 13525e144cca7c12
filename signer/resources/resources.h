// The resources compiled into Veldoran11: string table, schemas, dialog
// templates, icons, registry script, type descriptions, version record.
#pragma once
#include "platform/base/resources.h"

namespace veldoran {

const morvik::base::ResourceModule& resources();

// The status dialogs' icons (signer/dialogs), a table of the module.
extern const morvik::base::ResourceTable kStatusIcons;

// Resource ids.
enum ResourceId {
    kSchemaXmlSignature = 505,   // "SCHEMAS"
    kSchemaXmlEncryption = 506,  // "SCHEMAS"
    kRegistryScript = 507,       // "REGISTRY"
    kTypeLibrary = 1,            // "TYPELIB": the type descriptions of the COM face
                                 // ("VERSION" 1 is the version record)
};

}  // namespace veldoran
