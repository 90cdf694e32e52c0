#include "Platform/HeldModule.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/ModuleImage.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Linux 6.3 and later want to be told that the memory may hold code; older
// kernels refuse the flag they do not know.
constexpr unsigned int memoryMayHoldCode = 0x0010U;  // MFD_EXEC

std::string becauseOf(int error) { return std::string(std::strerror(error)); }

// The file's bytes in memory that no one can change any more, opened again
// read-only.
OwnedDescriptor sealedCopy(const HeldFile& file, std::string& failure) {
    const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    OwnedDescriptor copy(::memfd_create(file.name().c_str(), flags | memoryMayHoldCode));
    if (!copy && errno == EINVAL) copy = OwnedDescriptor(::memfd_create(file.name().c_str(), flags));
    OwnedDescriptor readOnly;
    if (copy && copyWholeFile(file.descriptor(), copy.get()) &&
        ::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        readOnly = OwnedDescriptor(::open(copy.procPath().c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!readOnly) failure = file.name() + " could not be copied (" + becauseOf(errno) + ")";
    return readOnly;
}

}  // namespace

CheckedCopy checkedCopyOfHeldFile(const HeldFile& file, std::string_view buildID) {
    if (file.descriptor() < 0) return {{}, file.failure()};
    std::string failure;
    OwnedDescriptor copy = sealedCopy(file, failure);
    if (!copy) return {{}, failure};

    const ModuleImage image = readModuleImage(copy.get());
    if (!image.fault.empty()) return {{}, file.name() + " " + image.fault};
    if (image.buildID != buildID) {
        return {{}, file.name() + " is of another build (build ID " +
                        (image.buildID.empty() ? std::string("none") : image.buildID) + ", this program's is " +
                        std::string(buildID) + ")"};
    }
    return {std::move(copy), {}};
}

ModuleSymbol symbolOfHeldModule(const HeldFile& module, std::string_view buildID, const char* symbol) {
    CheckedCopy checked = checkedCopyOfHeldFile(module, buildID);
    if (!checked.descriptor) return {nullptr, checked.failure};

    void* handle = ::dlopen(checked.descriptor.procPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return {nullptr, module.name() + " will not load: " + ::dlerror()};
    // The copy stays open for the life of the process: the loader knows the
    // module by the path it was given, and would take another module opened
    // later under the same descriptor's path for this one.
    checked.descriptor.release();
    void* address = ::dlsym(handle, symbol);
    if (address == nullptr) return {nullptr, module.name() + " will not load: " + ::dlerror()};
    return {address, {}};
}

}  // namespace platform
