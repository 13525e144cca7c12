// The resources compiled into Veldoran11: string table, schemas, dialog
// templates, icons, registry script, type descriptions, version record.
#pragma once
#include <initializer_list>

#include "platform/base/resources.h"

namespace veldoran {

const morvik::base::ResourceModule& resources();

// A file of this library that holds resources of its own (dialog templates,
// icons, ...) adds them with a static registration object.
struct ResourceRegistration {
    explicit ResourceRegistration(std::initializer_list<morvik::base::Resource> entries);
};

// Resource ids.
enum ResourceId {
    kSchemaXmlSignature = 505,   // "SCHEMAS"
    kSchemaXmlEncryption = 506,  // "SCHEMAS"
    kRegistryScript = 507,       // "REGISTRY"
    kTypeLibrary = 1,            // "TYPELIB": the type descriptions of the COM face
                                 // ("VERSION" 1 is the version record)
};

}  // namespace veldoran
