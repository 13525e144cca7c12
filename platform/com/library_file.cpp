/*
 * Checks that a file is a complete ELF shared object for the running process before it is mapped.
 * isWholeSharedObject reads the header and matches its class, byte order and machine against
 * values fixed at compile time. It then reads the program and section header tables and uses
 * within to confirm that they, and the file-backed segments and sections, lie inside the size from
 * one status call. Each rejection returns false through fail with a reason.
 */
#include "platform/com/library_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/file_status.h"

namespace morvik::com {

namespace {

#if UINTPTR_MAX == 0xFFFFFFFFu
using Header = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
using SectionHeader = Elf32_Shdr;
constexpr unsigned char kClass = ELFCLASS32;
#else
using Header = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
using SectionHeader = Elf64_Shdr;
constexpr unsigned char kClass = ELFCLASS64;
#endif

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine number for this target"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

// Whether [offset, offset + count * size) lies within `fileSize`.
bool within(uint64_t offset, uint64_t count, uint64_t size, uint64_t fileSize) {
    // Compares by division rather than computing offset + count * size, which could wrap in 64
    // bits. Example: offset 64, count 13, size 56, file 800: (800 - 64) / 56 = 13, so 13 entries
    // fit (ending at 792) and 14 would not. A zero size checks only the offset.
    if (offset > fileSize) return false;
    if (size && count > (fileSize - offset) / size) return false;
    return true;
}

// Loops because pread may return fewer bytes than asked. A zero return (end of file) or an error
// fails the read rather than leave part of `into` unfilled.
bool readAt(int fd, void* into, size_t size, uint64_t offset) {
    char* p = static_cast<char*>(into);
    while (size) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// A null `why` just gets the false result.
bool fail(std::string* why, const std::string& path, const char* reason) {
    if (why) *why = "not a whole shared object for this machine (" + std::string(reason) + "): " + path;
    return false;
}

}  // namespace

bool isWholeSharedObject(const std::string& path, std::string* why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(why, path, "cannot be read");
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    base::FileStatus st;
    if (!base::fileStatus(fd, st) || !S_ISREG(st.mode)) return fail(why, path, "not a regular file");
    const uint64_t fileSize = st.size;

    Header h;
    if (fileSize < sizeof h || !readAt(fd, &h, sizeof h, 0)) return fail(why, path, "shorter than an ELF header");
    if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return fail(why, path, "no ELF header");
    if (h.e_ident[EI_CLASS] != kClass || h.e_ident[EI_DATA] != kByteOrder || h.e_machine != kMachine)
        return fail(why, path, "built for another machine");
    if (h.e_type != ET_DYN) return fail(why, path, "not a shared object");
    // The entry size must equal the struct so the table can be read straight into a vector of
    // them. An object with no program headers is rejected.
    if (h.e_phentsize != sizeof(ProgramHeader) || h.e_phnum == 0 ||
        !within(h.e_phoff, h.e_phnum, sizeof(ProgramHeader), fileSize))
        return fail(why, path, "program headers outside the file");
    // Section headers are optional: with e_shnum 0 they are neither checked nor read.
    if (h.e_shnum && (h.e_shentsize != sizeof(SectionHeader) ||
                      !within(h.e_shoff, h.e_shnum, sizeof(SectionHeader), fileSize)))
        return fail(why, path, "section headers outside the file");

    std::vector<ProgramHeader> segments(h.e_phnum);
    if (!readAt(fd, segments.data(), segments.size() * sizeof(ProgramHeader), h.e_phoff))
        return fail(why, path, "program headers cannot be read");
    for (const ProgramHeader& p : segments) {
        if (p.p_type != PT_LOAD && p.p_type != PT_DYNAMIC && p.p_type != PT_INTERP) continue;
        if (!within(p.p_offset, 1, p.p_filesz, fileSize)) return fail(why, path, "a segment outside the file");
    }
    if (h.e_shnum) {
        std::vector<SectionHeader> sections(h.e_shnum);
        if (!readAt(fd, sections.data(), sections.size() * sizeof(SectionHeader), h.e_shoff))
            return fail(why, path, "section headers cannot be read");
        for (const SectionHeader& s : sections) {
            // NOBITS sections occupy no file bytes and NULL entries describe nothing, so their
            // offsets and sizes are not checked.
            if (s.sh_type == SHT_NOBITS || s.sh_type == SHT_NULL) continue;
            if (!within(s.sh_offset, 1, s.sh_size, fileSize)) return fail(why, path, "a section outside the file");
        }
    }
    return true;
}

}  // namespace morvik::com
