#include "platform/base/resources.h"

#include <type_traits>

namespace morvik::base {

// Nothing to run at exit or at unloading: see the class's comment.
static_assert(std::is_trivially_destructible_v<ResourceModule>);

const Resource* ResourceModule::find(std::string_view type, int id) const {
    for (size_t t = 0; t < count_; ++t)
        for (size_t i = 0; i < tables_[t].count; ++i) {
            const Resource& r = tables_[t].entries[i];
            if (r.id == id && r.type == type) return &r;
        }
    return nullptr;
}

std::string ResourceModule::loadString(int id) const {
    const Resource* r = find("STRING", id);
    return r ? std::string(r->bytes()) : std::string();
}

}  // namespace morvik::base
