#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// An Ed25519 key pair made by the openssl command, as the maker signs an
// update: the private key stays in its file in the folder, the public key
// is given in base64 as the information dictionary holds it.
struct SigningKey {
    // A new key, its file in the folder (which must outlive the key);
    // throws when openssl does not make one.
    static SigningKey make(const std::filesystem::path& folder);

    std::filesystem::path privateKeyFile;
    std::string publicKeyBase64;

    // The base64 of the Ed25519 signature of exactly these bytes (at least
    // one: openssl signs no empty message).
    std::string sign(std::string_view bytes) const;
};

}  // namespace testing_support
