#pragma once

#include "Platform/OwnedDescriptor.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The running executable's folder, read once; nothing when it cannot be.
const std::optional<std::filesystem::path>& programFolder();

// A file of the program's bundle that the program holds open from its
// start, so that it keeps using the very file it was started with: an
// update that swaps the bundle's folder and deletes the old one, or renames
// new files over the old ones, changes what the path names, never the file
// held. Held read-only and close-on-exec; a child started with exec gets it
// only when it is handed down (handDown).
class HeldFile {
public:
    // The file of this name in the running executable's folder. The open
    // never blocks, and a FIFO, a device, a folder or anything else but a
    // regular file is let go at once: then nothing is held and failure()
    // says why.
    static HeldFile besideProgram(const std::string& name);

    // The file at this path, held as besideProgram holds one; its name is
    // the file's name, and failure() names the whole path.
    static HeldFile at(const std::filesystem::path& file);

    // The file of this name as the process that started this one handed it
    // down; besideProgram when it handed down nothing of that name (a
    // person started this process). The descriptor is made close-on-exec
    // again, so call this before the process starts threads or children.
    static HeldFile handedDown(const std::string& name);

    const std::string& name() const { return name_; }
    // The held file's descriptor; -1 when nothing is held.
    int descriptor() const { return descriptor_.get(); }
    // Why nothing is held, as a sentence that names the file.
    const std::string& failure() const { return failure_; }

    // The environment variable through which a parent hands down the file
    // of this name.
    static std::string variableFor(const std::string& name);

private:
    HeldFile(std::string name, OwnedDescriptor descriptor, std::string failure);
    // The regular file at the path, or why not, naming it `shown`.
    static HeldFile opened(const std::string& name, const std::filesystem::path& file, const std::string& shown);

    std::string name_;
    OwnedDescriptor descriptor_;
    std::string failure_;
};

// What a child started with exec needs to find the files with
// HeldFile::handedDown: entries for its environment, each naming a
// descriptor as the child numbers it (or, for a file not held, why not),
// and the descriptors to pass it, in order (StartOptions::passedDescriptors).
struct HandedDownFiles {
    std::vector<std::string> environment;
    std::vector<int> descriptors;
};
HandedDownFiles handDown(const std::vector<const HeldFile*>& files);

}  // namespace platform
