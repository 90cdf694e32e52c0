#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace relayo {

// The bearer key that the server gives a paired computer.
struct DeviceKey {
    std::string rawValue;

    // Whether the key can go into a request header as it is: not empty, and
    // only visible ASCII (no space, no control character, nothing beyond
    // 0x7E that could split or stretch a header line).
    bool isWellFormed() const;

    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

// A pairing with a store: its key and the store's name.
struct Pairing {
    DeviceKey key;
    std::string storeName;

    friend bool operator==(const Pairing&, const Pairing&) = default;
};

// What the agent remembers across restarts: paired (with the pairing this
// one replaced, if any), or removed by the store, with the server's words.
struct PairingRecord {
    struct Paired {
        DeviceKey key;
        std::string storeName;
        std::optional<Pairing> previous;

        friend bool operator==(const Paired&, const Paired&) = default;
    };
    struct Removed {
        std::string message;  // possibly empty

        friend bool operator==(const Removed&, const Removed&) = default;
    };

    std::variant<Paired, Removed> value;

    friend bool operator==(const PairingRecord&, const PairingRecord&) = default;
};

// The Secret Service did not take the record; status is the code of the
// error it answered.
struct KeychainError : std::exception {
    std::int32_t status = 0;

    explicit KeychainError(std::int32_t status) : status(status) {}
    const char* what() const noexcept override { return "The pairing could not be saved in the Secret Service."; }
    friend bool operator==(const KeychainError& left, const KeychainError& right) {
        return left.status == right.status;
    }
};

// Where the agent reads and writes its one pairing record.
class PairingStore {
public:
    virtual ~PairingStore() = default;

    // The stored record; nothing when there is none or it cannot be read.
    // Never throws.
    virtual std::optional<PairingRecord> load() = 0;

    // Replaces the stored record. Throws KeychainError when the store does
    // not take it.
    virtual void save(const PairingRecord& record) = 0;
};

// The record as one item in the user's default Secret Service collection,
// found by its service (the host's choice) and account ("pairing"), its
// secret the record's JSON. The calls are synchronous D-Bus calls: on a
// desktop whose keyring is locked they wait for the unlock prompt.
class KeychainPairingStore : public PairingStore {
public:
    explicit KeychainPairingStore(std::string service) : service_(std::move(service)) {}

    const std::string& service() const { return service_; }
    static constexpr const char* account = "pairing";

    std::optional<PairingRecord> load() override;
    void save(const PairingRecord& record) override;
    // Removes the stored record, if there is one: the pairing is forgotten
    // on this computer. Throws KeychainError when the store does not answer.
    void clear();

private:
    std::string service_;
};

}  // namespace relayo
