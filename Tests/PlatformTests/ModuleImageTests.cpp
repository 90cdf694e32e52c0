/*
 * Checks what readModuleImage says of an ELF module: its build ID and, for a file that cannot be
 * loaded, a fault. The tests start from the bytes of the sample module, change them in memory and
 * pass them through imageOf, which writes them to a temporary file and reads that. Offsets to
 * change come from the ELF structures or from a search for the build ID note, so they hold when
 * the module is built with another layout.
 */
#include "Platform/ModuleImage.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>

namespace {

using testing_support::TemporaryFolder;

// A small module of ours, built for the tests.
std::string sampleModule() { return platform::readRegularFile(SAMPLE_MODULE, 1 << 24); }

// Value fixes how many bytes are overwritten: put<ElfW(Half)> writes 2, where a plain int would
// write 4 and spill into the next field. Nothing checks the range, so offset plus that size must
// lie within bytes.
template <class Value>
void put(std::string& bytes, size_t offset, Value value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

ElfW(Ehdr) headerOf(const std::string& bytes) {
    ElfW(Ehdr) header;
    // Copied rather than cast, as the string's buffer need not be aligned for a header. The bytes
    // must hold a whole one.
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

// Where the last of its segments ends in the file.
size_t endOfSegments(const std::string& bytes) {
    const auto header = headerOf(bytes);
    size_t end = 0;
    for (size_t index = 0; index < header.e_phnum; ++index) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + index * sizeof segment, sizeof segment);
        // The segments' order does not matter, as the largest end wins: one at 0x1000 with 0x200
        // bytes ends at 0x1200. p_filesz counts and not p_memsz, since memory that starts as zeros
        // takes no room in the file.
        end = std::max<size_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

std::string fromHexadecimal(const std::string& text) {
    std::string bytes;
    // Two digits make a byte, so "0a1f" gives 0x0A and 0x1F; an odd last digit is dropped.
    for (size_t index = 0; index + 1 < text.size(); index += 2) {
        bytes.push_back(static_cast<char>(std::stoi(text.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

platform::ModuleImage imageOf(const std::string& bytes) {
    TemporaryFolder folder;
    testing_support::writeFile(folder.path() / "module.so", bytes);
    const auto file = platform::openRegularFileForReading(folder.path() / "module.so");
    // The image is made before the locals go, so the file is still open and in place while it is
    // read.
    return platform::readModuleImage(file.get());
}

// The build ID note's header, as the linker writes it: a name of 4 bytes
// ("GNU" and its NUL), an ID of 20, type 3.
const std::string buildIDNote = std::string("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);

}  // namespace

TEST(ModuleImage, AWholeModuleHasItsBuildIDAndNoFault) {
    const std::string module = sampleModule();
    const auto image = imageOf(module);
    EXPECT_EQ(image.fault, "");
    ASSERT_EQ(image.buildID.size(), 40u) << image.buildID;
    // It is the one in the module's note: a module whose ID differs in one
    // byte reads as of another build.
    const size_t at = module.find(buildIDNote + fromHexadecimal(image.buildID));
    ASSERT_NE(at, std::string::npos);
    std::string other = module;
    // Past the 16 bytes of the note's header lies the ID's first byte. Flipping its lowest bit,
    // say 0x3c to 0x3d, changes only the first two digits of the text, so the rest is compared
    // from digit 2 on.
    other[at + buildIDNote.size()] ^= 0x01;
    const auto otherImage = imageOf(other);
    EXPECT_EQ(otherImage.fault, "");
    EXPECT_NE(otherImage.buildID, image.buildID);
    EXPECT_EQ(otherImage.buildID.substr(2), image.buildID.substr(2));
}

TEST(ModuleImage, ADamagedNoteGivesNoBuildIDRatherThanACrash) {
    std::string module = sampleModule();
    const size_t at = module.find(buildIDNote);
    ASSERT_NE(at, std::string::npos);
    // The length of the name comes first in the note. In 32 bits, 0xFFFFFFF0 plus the 16 bytes
    // before the ID wraps to 0, which a careless bounds check would accept.
    put<uint32_t>(module, at, 0xFFFFFFF0);
    EXPECT_EQ(imageOf(module).buildID, "");
    // The name's length is made right again, so that only the ID's length, four bytes on, is
    // wrong.
    put<uint32_t>(module, at, 4);
    put<uint32_t>(module, at + 4, 0xFFFFFFF0);
    EXPECT_EQ(imageOf(module).buildID, "");
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct DamageCase {
    std::string name;
    std::function<void(std::string&)> damage;
    std::string fault;  // how it begins
};

class ModuleImageDamage : public testing::TestWithParam<DamageCase> {};

TEST_P(ModuleImageDamage, IsAFaultThatKeepsTheModuleFromTheLoader) {
    std::string module = sampleModule();
    GetParam().damage(module);
    const auto image = imageOf(module);
    // Found at position 0 means that the fault begins with the text; what follows it is free to
    // change.
    EXPECT_EQ(image.fault.rfind(GetParam().fault, 0), 0u) << image.fault;
}

// The damage is done to a fresh copy of a whole module, so a fault can be traced to that one
// change. In programHeadersPastTheEnd the offset is so high that adding a 64-bit header's 56 bytes
// wraps round to 47, which looks like a place inside the file.
INSTANTIATE_TEST_SUITE_P(
    Damages, ModuleImageDamage,
    testing::Values(
        DamageCase{"cutTo4KiB", [](std::string& bytes) { bytes.resize(4096); }, "is cut short"},
        DamageCase{"cutInItsHeader", [](std::string& bytes) { bytes.resize(40); }, "is cut short"},
        DamageCase{"empty", [](std::string& bytes) { bytes.clear(); }, "is empty"},
        // Its section headers come last, which the loader never reads.
        DamageCase{"lastByteOfItsSegmentsMissing", [](std::string& bytes) { bytes.resize(endOfSegments(bytes) - 1); },
                   "is cut short"},
        DamageCase{"notELF",
                   [](std::string& bytes) { bytes.replace(0, 16, "#!/bin/sh\nexit\n"); },
                   "is not an ELF file"},
        DamageCase{"otherClass", [](std::string& bytes) { bytes[EI_CLASS] = ELFCLASS32; },
                   "is not built for this computer"},
        DamageCase{"otherByteOrder", [](std::string& bytes) { bytes[EI_DATA] = ELFDATA2MSB; },
                   "is not built for this computer"},
        DamageCase{"relocatable",
                   [](std::string& bytes) { put<ElfW(Half)>(bytes, offsetof(ElfW(Ehdr), e_type), ET_REL); },
                   "is not a shared object"},
        DamageCase{"programHeadersWithoutEnd",
                   [](std::string& bytes) { put<ElfW(Half)>(bytes, offsetof(ElfW(Ehdr), e_phnum), 0xFFFF); },
                   "has no program headers that can be read"},
        DamageCase{"programHeadersPastTheEnd",
                   [](std::string& bytes) { put<ElfW(Off)>(bytes, offsetof(ElfW(Ehdr), e_phoff), ~ElfW(Off){0} - 8); },
                   "is cut short"},
        DamageCase{"segmentWithoutEnd",
                   [](std::string& bytes) {
                       // This is the first program header's size in the file, set to the largest
                       // value there is. Added to an offset of 0x40 it would wrap to 0x3f and seem
                       // to fit.
                       put<ElfW(Xword)>(bytes, headerOf(bytes).e_phoff + offsetof(ElfW(Phdr), p_filesz),
                                        ~ElfW(Xword){0});
                   },
                   "is cut short"}),
    [](const auto& info) { return info.param.name; });
