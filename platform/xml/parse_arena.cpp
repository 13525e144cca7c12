#include "platform/xml/parse_arena.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

using namespace xercesc;

namespace morvik::xml {
namespace {

// Every block starts with this, so that deallocate knows where it came from.
struct alignas(16) Header {
    uint32_t region;  // 0: the process heap; otherwise the region's index + 1
    uint64_t size;    // bytes taken from the region, the header's included
};
static_assert(sizeof(Header) == 16, "blocks stay 16-byte aligned");

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kRegion = size_t(32) << 20;
// The first region is small, so that a small document costs a few pages
// instead of a cleared huge page; each next one is twice as large, up to kRegion.
constexpr size_t kFirstRegion = size_t(256) << 10;
// The tree's heap blocks lie in this range; smaller requests are the
// scanner's own, larger ones are long texts and buffers that grow.
constexpr size_t kSmallest = 4096;
constexpr size_t kLargest = size_t(1) << 20;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

ParseArena::~ParseArena() {
    for (Region& r : regions_) release(r);
}

MemoryManager* ParseArena::getExceptionMemoryManager() { return XMLPlatformUtils::fgMemoryManager; }

void ParseArena::release(Region& region) {
    if (region.base && region.size < kHugePage) std::free(region.base);
    else if (region.base) munmap(region.base, region.size);
    region.base = nullptr;
    region.used = region.live = 0;
    free_.clear();
}

void* ParseArena::reused(size_t need) {
    const auto found = free_.find(need);
    if (found == free_.end() || found->second.empty()) return nullptr;
    auto* header = static_cast<Header*>(found->second.back());
    found->second.pop_back();
    ++regions_[header->region - 1].live;
    return header;
}

void ParseArena::newRegion(size_t atLeast) {
    const size_t step = kFirstRegion << (regions_.size() < 7 ? regions_.size() : 7);
    const size_t wanted = step < kRegion ? step : kRegion;
    if (atLeast <= wanted && wanted < kHugePage) {
        // From the process heap, which keeps it for the next parse.
        void* block = std::malloc(wanted);
        if (!block) throw OutOfMemoryException();
        regions_.push_back({static_cast<char*>(block), wanted, 0, 0});
        return;
    }
    const size_t size = roundUp(atLeast > wanted ? atLeast : wanted, kHugePage);
    // Mapped with room to start on a huge-page boundary, the rest trimmed.
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw OutOfMemoryException();
    char* start = static_cast<char*>(mapped);
    char* base = reinterpret_cast<char*>(roundUp(reinterpret_cast<uintptr_t>(start), kHugePage));
    if (base > start) munmap(start, static_cast<size_t>(base - start));
    const size_t tail = static_cast<size_t>(start + size + kHugePage - (base + size));
    if (tail) munmap(base + size, tail);
#ifdef MADV_HUGEPAGE
    madvise(base, size, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
#endif
    regions_.push_back({base, size, 0, 0});
}

void* ParseArena::allocate(XMLSize_t size) {
    const size_t need = roundUp(size + sizeof(Header), sizeof(Header));
    if (size < kSmallest || size > kLargest) {
        void* p = std::malloc(need);
        if (!p) throw OutOfMemoryException();
        static_cast<Header*>(p)->region = 0;
        return static_cast<Header*>(p) + 1;
    }
    if (void* again = reused(need)) return static_cast<Header*>(again) + 1;
    if (regions_.empty() || !regions_.back().base || regions_.back().size - regions_.back().used < need) {
        if (!regions_.empty() && regions_.back().live == 0) release(regions_.back());
        newRegion(need);
    }
    Region& r = regions_.back();
    auto* header = reinterpret_cast<Header*>(r.base + r.used);
    r.used += need;
    ++r.live;
    header->region = static_cast<uint32_t>(regions_.size());
    header->size = need;
    return header + 1;
}

void ParseArena::deallocate(void* p) {
    if (!p) return;
    Header* header = static_cast<Header*>(p) - 1;
    if (header->region == 0) {
        std::free(header);
        return;
    }
    Region& r = regions_[header->region - 1];
    if (--r.live > 0) {
        // Kept for the next block of its size. Giving back runs inside the
        // parser's destructors, so it must not throw: short of memory the
        // block is only not kept, and goes with its region.
        try {
            free_[header->size].push_back(header);
        } catch (const std::bad_alloc&) {
        }
        return;
    }
    if (&r == &regions_.back()) {
        r.used = 0;  // the current region starts over
        free_.clear();
    } else {
        release(r);
    }
}

size_t ParseArena::regionCount() const {
    size_t n = 0;
    for (const Region& r : regions_) n += r.base != nullptr;
    return n;
}

}  // namespace morvik::xml
