// Memory for one parser and the documents it builds. A large document's
// tree is hundreds of thousands of blocks of the tree's own heap; taken one
// by one from the process heap, each is a fresh mapping, faulted in page by
// page and unmapped again at the end, which costs more than the parse.
// Here those blocks come from large regions (in huge pages where the system
// offers them on request); small and very large requests go to the process
// heap as before. A block given back is handed out again for the next
// request of its size: the scanner takes and returns a reader of the same
// size for every entity reference, and without reuse each one would cost
// fresh pages. A region goes back to the system once nothing in it is in
// use, and every region goes when the arena does: no document may outlive
// the arena that built it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <xercesc/framework/MemoryManager.hpp>

namespace morvik::xml {

class ParseArena : public xercesc::MemoryManager {
public:
    ParseArena() = default;
    ~ParseArena() override;
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    xercesc::MemoryManager* getExceptionMemoryManager() override;
    void* allocate(XMLSize_t size) override;
    void deallocate(void* p) override;

    // Regions mapped now (tests).
    size_t regionCount() const;

private:
    struct Region {
        char* base = nullptr;  // null once given back
        size_t size = 0;
        size_t used = 0;
        size_t live = 0;  // blocks handed out and not yet given back
    };
    void* reused(size_t need);
    void newRegion(size_t atLeast);
    void release(Region& region);

    std::vector<Region> regions_;
    // Blocks given back, by size. Emptied whenever a region goes or starts
    // over, so that each one lies in a region that still holds it.
    std::unordered_map<size_t, std::vector<void*>> free_;
};

}  // namespace morvik::xml
