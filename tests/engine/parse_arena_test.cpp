// The parser's arena: blocks where they belong, aligned, writable to their
// last byte, and regions given back once nothing in them is used.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "signer/engine/parse_arena.h"
#include "signer/engine/xml_io.h"

using namespace veldoran;

namespace {
// Set, the next operator new of this thread fails, as it does short of memory.
thread_local bool failNextNew = false;
}  // namespace

void* operator new(size_t size) {
    if (failNextNew) {
        failNextNew = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

TEST(ParseArena, BlocksOfEverySizeAreAlignedAndWritable) {
    ParseArena arena;
    const size_t sizes[] = {0, 1, 15, 4095, 4096, 65536, 131072, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, 40u << 20};
    std::vector<void*> blocks;
    for (size_t size : sizes) {
        void* p = arena.allocate(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        std::memset(p, 0xA5, size);
        blocks.push_back(p);
    }
    // No block overlaps another: each still holds its own pattern after all were written.
    for (size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i], static_cast<int>(i), sizes[i]);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (sizes[i] == 0) continue;
        for (size_t at : {size_t(0), sizes[i] / 2, sizes[i] - 1})
            EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[at], i) << sizes[i];
    }
    for (void* p : blocks) arena.deallocate(p);
    arena.deallocate(nullptr);
}

TEST(ParseArena, RegionsGoBackOnceEmpty) {
    ParseArena arena;
    std::vector<void*> first, second;
    // More than two regions' worth of tree-sized blocks.
    for (int i = 0; i < 600; ++i) first.push_back(arena.allocate(128 * 1024));
    const size_t mapped = arena.regionCount();
    EXPECT_GE(mapped, 3u);
    for (void* p : first) arena.deallocate(p);
    EXPECT_LE(arena.regionCount(), 1u) << "only the current region stays";
    // The current region serves again from its start.
    for (int i = 0; i < 100; ++i) second.push_back(arena.allocate(128 * 1024));
    EXPECT_EQ(arena.regionCount(), 1u);
    for (void* p : second) arena.deallocate(p);
}

// The scanner takes and gives back a reader of one size for every entity
// reference while the tree's blocks stay: each reader's block serves the next.
TEST(ParseArena, ABlockGivenBackServesTheNextOfItsSize) {
    ParseArena arena;
    std::vector<void*> tree;
    for (int i = 0; i < 10000; ++i) {
        tree.push_back(arena.allocate(16 * 1024));
        void* reader = arena.allocate(180 * 1024);
        std::memset(reader, i & 0xFF, 180 * 1024);
        arena.deallocate(reader);
    }
    // 160 MB of tree blocks fill eleven regions; the readers, each in fresh
    // space, would take 1.8 GB more, in over fifty.
    EXPECT_LE(arena.regionCount(), 12u);
    for (void* p : tree) arena.deallocate(p);
    EXPECT_LE(arena.regionCount(), 1u);
}

// Giving a block back runs in the parser's destructors: short of memory it
// throws nothing, and the block is then only not kept for the next of its size.
TEST(ParseArena, ABlockGivenBackShortOfMemoryIsOnlyNotKept) {
    ParseArena arena;
    void* stays = arena.allocate(16 * 1024);
    void* given = arena.allocate(8 * 1024);
    failNextNew = true;
    EXPECT_NO_THROW(arena.deallocate(given));
    failNextNew = false;
    void* next = arena.allocate(8 * 1024);
    EXPECT_NE(next, given);
    arena.deallocate(next);
    arena.deallocate(stays);
    EXPECT_LE(arena.regionCount(), 1u);
}

// A document built in the arena is used and released with its parser, and
// a second parse in the same parser reuses it.
TEST(ParseArena, DocumentsOfTheParserLiveInIt) {
    std::string doc = "XML:<r>";
    for (int i = 0; i < 20000; ++i) doc += "<l n=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</l>";
    doc += "</r>";
    XmlInputParser parser;
    for (int round = 0; round < 2; ++round) {
        ResultRecord r = newResultRecord();
        ASSERT_TRUE(parseXmlInput(parser, doc.c_str(), r));
        xercesc::DOMElement* root = parser.getDocument()->getDocumentElement();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->getChildElementCount(), 20000u);
        EXPECT_EQ(toAnsi(root->getLastElementChild()->getTextContent()), "text 19999");
    }
}

}  // namespace
