/*
 * Pins down which texts count as a public key and when a signature holds for a download. The key
 * cases work on text alone. The signature cases share a fixture that makes a signing key in a
 * temporary folder and decodes its public half; they then alter the bytes, the signature or the
 * key one at a time. Malformed signature text is passed straight to isSignedBy, which has to
 * answer false for it.
 */
#include "PlumeoMenu/Updates/UpdateSignature.hpp"

#include "Support/TestSupport.hpp"
#include "Support/UpdateSigning.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plumeo {
namespace {

using testing_support::SigningKey;
using testing_support::TemporaryFolder;

TEST(UpdatePublicKey, OnlyExactly32BytesOfBase64AreAKey) {
    const std::string zeros = std::string(43, 'A') + "=";  // 32 zero bytes
    const struct {
        std::string text;
        bool isKey;
    } cases[] = {
        {zeros, true},
        {"", false},
        {std::string(42, 'A') + "==", false},  // 31 bytes
        {std::string(44, 'A'), false},         // 33 bytes
        {std::string(43, 'A'), false},         // 32 bytes without the padding
        {std::string(42, 'A') + "!=", false},
        {std::string(42, 'A') + "-_", false},  // the URL alphabet
        {zeros + "AAAA", false},
        {zeros + "x", false},
        {zeros + "\n", false},
        {" " + zeros, false},
        {std::string(22, 'A') + " " + std::string(21, 'A') + "=", false},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(decodePublicKey(each.text).has_value(), each.isKey) << '"' << each.text << '"';
    }
    EXPECT_EQ(decodePublicKey(zeros), UpdatePublicKey{});
    EXPECT_EQ(decodePublicKey("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=").value()[31], 32);
}

class UpdateSignature : public testing::Test {
protected:
    // Built in this order: signer needs the folder's path and key is decoded from signer.
    TemporaryFolder folder;
    SigningKey signer = SigningKey::make(folder.path());
    UpdatePublicKey key = decodePublicKey(signer.publicKeyBase64).value();
    // The explicit length carries the string past its zero byte; made from the bare literal it
    // would stop after "2.0".
    const std::string download = std::string("PelmoraPlumeo 2.0\0\x01\xff bundle", 25);
};

TEST_F(UpdateSignature, HoldsOverExactlyTheSignedBytes) {
    const auto signature = signer.sign(download);
    EXPECT_TRUE(isSignedBy(download, signature, key));

    auto changed = download;
    changed[3] ^= 1;
    EXPECT_FALSE(isSignedBy(changed, signature, key));
    EXPECT_FALSE(isSignedBy(download.substr(0, download.size() - 1), signature, key));
    EXPECT_FALSE(isSignedBy(download + "!", signature, key));
    // Up to the zero byte only: what a C string would keep.
    EXPECT_FALSE(isSignedBy(download.substr(0, download.find('\0')), signature, key));
}

TEST_F(UpdateSignature, ABrokenSignatureOrAnotherKeyDoesNotHold) {
    const auto signature = signer.sign(download);
    // 63 bytes fill 84 characters and the last byte takes two more plus "==". The cuts at 84 and
    // 86 below rely on this.
    ASSERT_EQ(signature.size(), 88u);  // 64 bytes

    auto changed = signature;
    // Picks whichever letter is not there already, so the text really changes but stays base64 of
    // the same length.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    const auto otherKey = decodePublicKey(SigningKey::make(folder.path()).publicKeyBase64).value();
    const std::string cases[] = {
        changed,
        signature.substr(0, 84),  // 63 bytes
        signature.substr(0, 86),  // 64 bytes without the padding
        signature + "AAAA",       // 67 bytes
        signature + "\n",
        "",
        std::string(86, 'A') + "==",  // 64 zero bytes
    };
    for (const auto& each : cases) EXPECT_FALSE(isSignedBy(download, each, key)) << each;
    EXPECT_FALSE(isSignedBy(download, signature, otherKey));
    EXPECT_FALSE(isSignedBy(download, signature, UpdatePublicKey{}));
}

}  // namespace
}  // namespace plumeo
