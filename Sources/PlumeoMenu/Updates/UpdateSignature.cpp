#include "PlumeoMenu/Updates/UpdateSignature.hpp"

#include <sodium.h>

#include <stdexcept>

namespace plumeo {
namespace {

void startSodium() {
    static const int started = sodium_init();  // 0 the first time, 1 after; -1 when it cannot work
    if (started < 0) throw std::runtime_error("The signature library could not start.");
}

// The bytes of the base64 text (standard alphabet, with padding) when they
// are exactly N: no white space, nothing after the padding.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decodeExactly(std::string_view base64) {
    startSodium();
    std::array<std::uint8_t, N> bytes{};
    std::size_t length = 0;
    // Without an end pointer, anything that is not base64 fails the whole
    // text; a text of more than N bytes does not fit and fails too.
    if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != N) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<UpdatePublicKey> decodePublicKey(std::string_view base64) {
    return decodeExactly<std::tuple_size_v<UpdatePublicKey>>(base64);
}

bool isSignedBy(std::string_view bytes, std::string_view signatureBase64, const UpdatePublicKey& key) {
    const auto signature = decodeExactly<crypto_sign_BYTES>(signatureBase64);
    return signature &&
           crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), key.data()) == 0;
}

}  // namespace plumeo
