#include "Support/UpdateSigning.hpp"

#include "Platform/FileSystem.hpp"
#include "Support/TestSupport.hpp"

#include <stdexcept>

namespace testing_support {
namespace {

// The openssl command's standard output; throws when it fails.
std::string openssl(const std::vector<std::string>& arguments, const std::string& input = {}) {
    const auto result = runProcess("/usr/bin/openssl", arguments, input);
    if (result.status != 0) throw std::runtime_error("openssl " + arguments.at(0) + " failed: " + result.errors);
    return result.output;
}

std::string base64(const std::string& bytes) {
    return openssl({"base64", "-A"}, bytes);
}

}  // namespace

SigningKey SigningKey::make(const std::filesystem::path& folder) {
    SigningKey key;
    // A fresh name each time, so that one folder can hold several keys.
    key.privateKeyFile = platform::createTemporaryFile(folder, "signing-key-").path;
    openssl({"genpkey", "-algorithm", "ed25519", "-out", key.privateKeyFile.string()});
    const auto der = openssl({"pkey", "-in", key.privateKeyFile.string(), "-pubout", "-outform", "DER"});
    // The DER form ends with the 32 bytes of the key itself.
    if (der.size() < 32) throw std::runtime_error("openssl gave no public key");
    key.publicKeyBase64 = base64(der.substr(der.size() - 32));
    return key;
}

std::string SigningKey::sign(std::string_view bytes) const {
    // Ed25519 signs the whole message at once, which openssl reads only
    // from a file.
    const auto data = platform::createTemporaryFile(privateKeyFile.parent_path(), "signed-");
    if (!platform::writeAll(data.descriptor.get(), bytes)) {
        throw std::runtime_error("cannot write " + data.path.string());
    }
    return base64(
        openssl({"pkeyutl", "-sign", "-rawin", "-inkey", privateKeyFile.string(), "-in", data.path.string()}));
}

}  // namespace testing_support
