/*
 * Turns the agent's pairing record into JSON text and back, and keeps that text as one secret
 * reached through libsecret. Saving encodes the record and then stores it; loading looks the item
 * up, copies its bytes out and decodes them strictly, so that a record is either wholly readable
 * or counts as absent. Lookup, store and clear name the item by the same service and account
 * attributes, which must stay in step or one call would miss what another wrote.
 */
#include "RelayoCore/PairingStore.hpp"

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace relayo {

namespace {

using nlohmann::json;

// Items are matched by service and account alone, whoever wrote them;
// libsecret still records the schema's name on the items it stores.
const SecretSchema pairingSchema = {
    .name = "co.pelmora.relayo.Pairing",
    .flags = SECRET_SCHEMA_DONT_MATCH_NAME,
    .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                   {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    .reserved = 0,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .reserved5 = nullptr,
    .reserved6 = nullptr,
    .reserved7 = nullptr,
};

constexpr const char* itemLabel = "Pelmora Relayo pairing";

json encodedPairing(const DeviceKey& key, const std::string& storeName) {
    return json{{"key", key.rawValue}, {"storeName", storeName}};
}

// Writes exactly one of the members "paired" and "removed", the rule decodedRecord checks on the
// way back.
std::string encodedRecord(const PairingRecord& record) {
    json document;
    if (const auto* paired = std::get_if<PairingRecord::Paired>(&record.value)) {
        json body = encodedPairing(paired->key, paired->storeName);
        if (paired->previous) {
            body["previous"] = encodedPairing(paired->previous->key, paired->previous->storeName);
        }
        document["paired"] = std::move(body);
    } else {
        document["removed"] = json{{"message", std::get<PairingRecord::Removed>(record.value).message}};
    }
    return document.dump();  // throws on text that is not UTF-8
}

// A member of another type counts as missing: get would throw on it, and load must not throw.
std::optional<std::string> stringMember(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// A key that could not go into a header as it is makes the whole pairing
// unreadable, so it is never sent.
std::optional<Pairing> decodedPairing(const json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto key = stringMember(value, "key");
    auto storeName = stringMember(value, "storeName");
    if (!key || !storeName) {
        return std::nullopt;
    }
    Pairing pairing{DeviceKey{std::move(*key)}, std::move(*storeName)};
    if (!pairing.key.isWellFormed()) {
        return std::nullopt;
    }
    return pairing;
}

std::optional<PairingRecord> decodedRecord(const std::string& bytes) {
    // With exceptions switched off, malformed text gives a discarded value instead of a throw.
    const json document = json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return std::nullopt;
    }
    const auto paired = document.find("paired");
    const auto removed = document.find("removed");
    // Equal sides mean that both members are there or neither is, so {} is as unreadable as a
    // document with both.
    if ((paired == document.end()) == (removed == document.end())) {
        return std::nullopt;
    }
    if (paired != document.end()) {
        auto pairing = decodedPairing(*paired);
        if (!pairing) {
            return std::nullopt;
        }
        std::optional<Pairing> previous;
        const auto previousMember = paired->find("previous");
        // A missing or null previous means there was none, but a malformed one makes the whole
        // record unreadable. The find is valid because decodedPairing has already established that
        // paired is an object.
        if (previousMember != paired->end() && !previousMember->is_null()) {
            previous = decodedPairing(*previousMember);
            if (!previous) {
                return std::nullopt;
            }
        }
        return PairingRecord{PairingRecord::Paired{std::move(pairing->key), std::move(pairing->storeName),
                                                   std::move(previous)}};
    }
    if (!removed->is_object()) {
        return std::nullopt;
    }
    auto message = stringMember(*removed, "message");
    if (!message) {
        return std::nullopt;
    }
    return PairingRecord{PairingRecord::Removed{std::move(*message)}};
}

}  // namespace

bool DeviceKey::isWellFormed() const {
    // Where char is signed, a byte such as 0xC3 is negative and fails the lower bound; where it is
    // unsigned, it fails the upper one.
    return !rawValue.empty() &&
           std::all_of(rawValue.begin(), rawValue.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::optional<PairingRecord> KeychainPairingStore::load() {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&pairingSchema, nullptr, &error, "service",
                                                            service_.c_str(), "account", account, nullptr);
    // A failed lookup returns null, so it ends as nothing below, just like a missing item.
    if (error != nullptr) {
        g_error_free(error);
    }
    if (value == nullptr) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to value, so they are copied before its reference is dropped.
    std::string data(bytes, length);
    secret_value_unref(value);
    return decodedRecord(data);
}

void KeychainPairingStore::save(const PairingRecord& record) {
    // Encoding comes first, so text that is not UTF-8 throws a JSON exception, not KeychainError,
    // and leaves the stored item as it was. dump escapes NUL characters, so the C string passed
    // below is not cut short.
    const std::string data = encodedRecord(record);
    // Storing replaces the item with the same attributes in place, or adds
    // it when there is none.
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(&pairingSchema, SECRET_COLLECTION_DEFAULT, itemLabel, data.c_str(), nullptr,
                                   &error, "service", service_.c_str(), "account", account, nullptr);
    if (!stored) {
        // The code is read before the error is freed; -1 is used when there is no error to take
        // one from.
        const std::int32_t status = error != nullptr ? error->code : -1;
        if (error != nullptr) {
            g_error_free(error);
        }
        throw KeychainError(status);
    }
}

void KeychainPairingStore::clear() {
    // Nothing to remove is no error: libsecret answers false without one.
    GError* error = nullptr;
    secret_password_clear_sync(&pairingSchema, nullptr, &error, "service", service_.c_str(), "account", account,
                               nullptr);
    if (error != nullptr) {
        const std::int32_t status = error->code;
        g_error_free(error);
        throw KeychainError(status);
    }
}

}  // namespace relayo
