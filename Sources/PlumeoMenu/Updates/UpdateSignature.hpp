#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plumeo {

// An Ed25519 public key.
using UpdatePublicKey = std::array<std::uint8_t, 32>;

// The key from its base64 text (standard alphabet, with padding); nothing
// unless it decodes to exactly 32 bytes.
std::optional<UpdatePublicKey> decodePublicKey(std::string_view base64);

// Whether `signatureBase64` (base64 of 64 bytes) is a valid Ed25519
// signature by the key over exactly these bytes.
bool isSignedBy(std::string_view bytes, std::string_view signatureBase64, const UpdatePublicKey& key);

}  // namespace plumeo
