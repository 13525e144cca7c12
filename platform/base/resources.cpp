#include "platform/base/resources.h"

namespace morvik::base {

std::string versionRecord(std::string_view fileVersion, std::string_view productVersion, bool selfRegister) {
    std::string record = "FileVersion=";
    record.append(fileVersion).append("\nProductVersion=").append(productVersion).append("\n");
    if (selfRegister) record += "OLESelfRegister=\n";
    return record;
}

const Resource* ResourceModule::find(std::string_view type, int id) const {
    for (const Resource& r : resources_)
        if (r.id == id && r.type == type) return &r;
    return nullptr;
}

std::string ResourceModule::loadString(int id) const {
    const Resource* r = find("STRING", id);
    return r ? std::string(r->bytes()) : std::string();
}

}  // namespace morvik::base
