// Resources compiled into a module and found by (type, id), as a module's
// resource section is: string tables, dialog templates, icons, schemas,
// registry scripts, type descriptions.
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvik::base {

struct Resource {
    std::string_view type;  // "STRING", "SCHEMAS", "REGISTRY", "ICON", ...
    int id;
    const void* data;
    size_t size;
    std::string_view bytes() const { return {static_cast<const char*>(data), size}; }
};

// A string-table entry (type "STRING"), in the ANSI code page.
constexpr Resource stringResource(int id, std::string_view text) { return {"STRING", id, text.data(), text.size()}; }

// One table of resources in static storage.
struct ResourceTable {
    const Resource* entries = nullptr;
    size_t count = 0;
    constexpr ResourceTable() = default;
    template <size_t N>
    constexpr ResourceTable(const Resource (&table)[N]) : entries(table), count(N) {}
};

// A module's version record (type "VERSION", id 1): "key=value" lines with
// the file and product version; an empty "OLESelfRegister" entry marks a
// module that registers itself. A literal, so that it needs no storage of
// its own.
constexpr std::string_view kVersionType = "VERSION";
constexpr int kVersionRecordId = 1;
#define MORVIK_VERSION_RECORD(fileVersion, productVersion) \
    "FileVersion=" fileVersion "\nProductVersion=" productVersion "\n"

// A module's resources: views of tables in static storage, searched in
// order. It copies nothing and needs no destruction, so a call that is
// still running while the process exits, or while its library is unloaded,
// can read it.
class ResourceModule {
public:
    static constexpr size_t kMaxTables = 4;
    // At most kMaxTables tables; more is a programming error.
    constexpr ResourceModule(std::initializer_list<ResourceTable> tables) {
        for (const ResourceTable& t : tables) {
            if (count_ == kMaxTables) throw std::length_error("more resource tables than a module holds");
            tables_[count_++] = t;
        }
    }
    const Resource* find(std::string_view type, int id) const;
    // The string-table entry (type "STRING"), in the ANSI code page; a
    // missing entry gives an empty text.
    std::string loadString(int id) const;
private:
    std::array<ResourceTable, kMaxTables> tables_{};
    size_t count_ = 0;
};

}  // namespace morvik::base
