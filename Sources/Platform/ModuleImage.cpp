/*
 * Examines an ELF file through its headers alone and looks for its GNU build ID, without mapping
 * anything. The checks go inwards, from the file's size to the ELF header, the program headers,
 * the extent of the segments and last the notes, each relying on the ones before. The first check
 * that fails ends the reading with a phrase that can follow the file's name.
 */
#include "Platform/ModuleImage.hpp"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// Far more than any module of ours has, and little enough to read at once.
constexpr uint16_t mostProgramHeaders = 256;
constexpr uint64_t largestNoteSegment = 64 * 1024;

// Reads exactly size bytes or fails: short reads are continued, and reaching the end of the file
// early counts as failure. The descriptor's own offset stays where it was.
bool readAt(int descriptor, void* into, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count =
            ::pread(descriptor, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

std::string hexadecimal(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Taken as unsigned, so that a byte such as AF gives the digit indices 10 and 15 and not a
    // negative one.
    for (const unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

// The build ID among the notes of one note segment, whose entries are
// padded to its alignment; empty when it has none.
std::string buildIDAmong(std::string_view notes, uint64_t alignment) {
    // Alignments such as 0 or 1 also mean padding to 4; with that unit a size of 5 takes up 8
    // bytes.
    const uint64_t unit = alignment == 8 ? 8 : 4;
    const auto padded = [unit](uint64_t size) { return (size + unit - 1) / unit * unit; };
    while (notes.size() >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) note;
        // Copied out because the bytes need not be aligned for the header type.
        std::memcpy(&note, notes.data(), sizeof note);
        notes.remove_prefix(sizeof note);
        if (padded(note.n_namesz) > notes.size()) return {};
        const std::string_view name = notes.substr(0, note.n_namesz);
        notes.remove_prefix(padded(note.n_namesz));
        // Checked without padding, since the last entry may end right after its descriptor; the
        // step to the next entry is capped for the same reason.
        if (note.n_descsz > notes.size()) return {};
        // The name's size includes its terminating zero, so the comparison takes four characters.
        if (note.n_type == NT_GNU_BUILD_ID && name == std::string_view("GNU", 4)) {
            return hexadecimal(notes.substr(0, note.n_descsz));
        }
        notes.remove_prefix(std::min<uint64_t>(padded(note.n_descsz), notes.size()));
    }
    return {};
}

std::string cutShort(uint64_t size, uint64_t needed) {
    return "is cut short: it has " + std::to_string(size) + " bytes where its contents need " +
           std::to_string(needed);
}

}  // namespace

ModuleImage readModuleImage(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return {"could not be read (" + std::string(std::strerror(errno)) + ")", {}};
    const auto size = static_cast<uint64_t>(status.st_size);

    ElfW(Ehdr) header;
    if (size == 0) return {"is empty", {}};
    if (size < sizeof header) return {cutShort(size, sizeof header), {}};
    if (!readAt(descriptor, &header, sizeof header, 0)) return {"could not be read", {}};
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return {"is not an ELF file", {}};
    // The headers are read straight into native structures, so their word size and byte order must
    // be this program's own.
    const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    const unsigned char ownData = __BYTE_ORDER == __LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB;
    if (header.e_ident[EI_CLASS] != ownClass || header.e_ident[EI_DATA] != ownData ||
        header.e_ident[EI_VERSION] != EV_CURRENT) {
        return {"is not built for this computer", {}};
    }
    if (header.e_type != ET_DYN) return {"is not a shared object", {}};
    // The table is read as one array, which works only when the file's entry size equals the
    // structure's.
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum > mostProgramHeaders) {
        return {"has no program headers that can be read", {}};
    }
    const uint64_t headersSize = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (header.e_phoff > size || headersSize > size - header.e_phoff) {
        return {cutShort(size, header.e_phoff + headersSize), {}};
    }
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (!readAt(descriptor, segments.data(), headersSize, header.e_phoff)) return {"could not be read", {}};

    // Every segment must lie within the file: the loader maps them as they
    // say, and a page past the file's end faults with SIGBUS when touched.
    uint64_t needed = 0;
    for (const auto& segment : segments) {
        // A sum past the 64-bit range would wrap round to a small number and pass the check below,
        // so it counts as the largest value instead.
        const bool endless = segment.p_filesz > UINT64_MAX - segment.p_offset;
        needed = std::max(needed, endless ? UINT64_MAX : segment.p_offset + segment.p_filesz);
    }
    if (needed > size) return {cutShort(size, needed), {}};
    for (const auto& segment : segments) {
        // A note segment over the limit is passed over without a fault; an ID in it goes unseen.
        if (segment.p_type != PT_NOTE || segment.p_filesz > largestNoteSegment) continue;
        std::string notes(segment.p_filesz, '\0');
        if (!readAt(descriptor, notes.data(), notes.size(), segment.p_offset)) return {"could not be read", {}};
        if (std::string id = buildIDAmong(notes, segment.p_align); !id.empty()) return {{}, id};
    }
    // A missing build ID is no fault: both fields stay empty, and the caller decides.
    return {};
}

}  // namespace platform
