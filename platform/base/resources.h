// Resources compiled into a module and found by (type, id), as a module's
// resource section is: string tables, dialog templates, icons, schemas,
// registry scripts, type descriptions.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::base {

struct Resource {
    std::string_view type;  // "STRING", "SCHEMAS", "REGISTRY", "ICON", ...
    int id;
    const void* data;
    size_t size;
    std::string_view bytes() const { return {static_cast<const char*>(data), size}; }
};

// A module's version record (type "VERSION", id 1): "key=value" lines with
// the file and product version; an empty "OLESelfRegister" entry marks a
// module that registers itself.
constexpr std::string_view kVersionType = "VERSION";
constexpr int kVersionRecordId = 1;
std::string versionRecord(std::string_view fileVersion, std::string_view productVersion, bool selfRegister);

class ResourceModule {
public:
    explicit ResourceModule(std::vector<Resource> resources) : resources_(std::move(resources)) {}
    const Resource* find(std::string_view type, int id) const;
    // The string-table entry (type "STRING"), in the ANSI code page; a
    // missing entry gives an empty text.
    std::string loadString(int id) const;
private:
    std::vector<Resource> resources_;
};

}  // namespace morvik::base
