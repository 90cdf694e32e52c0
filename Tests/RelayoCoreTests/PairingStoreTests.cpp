/*
 * Checks that a pairing record survives a trip through the desktop's Secret Service keyring and
 * that anything unusable there reads as no pairing. Tests write through KeychainPairingStore and
 * look at the raw items through the keyring, or plant raw secrets there and load them through the
 * store. Loading answers nothing for absent, damaged or locked items, while saving to a locked or
 * missing keyring throws KeychainError. The last tests run in child processes, since they need an
 * environment without the service.
 */
#include "RelayoCore/PairingStore.hpp"
#include "Support/PrivateKeyring.hpp"
#include "Support/SessionBus.hpp"
#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>

using relayo::DeviceKey;
using relayo::KeychainError;
using relayo::KeychainPairingStore;
using relayo::Pairing;
using relayo::PairingRecord;
using testing_support::PrivateKeyring;

namespace {

// The stores are built from a service name alone; this is the account under which the tests look
// for their items and plant them.
constexpr const char* account = "pairing";

PairingRecord paired(const std::string& key, const std::string& storeName,
                     std::optional<Pairing> previous = std::nullopt) {
    return PairingRecord{PairingRecord::Paired{DeviceKey{key}, storeName, std::move(previous)}};
}

PairingRecord removed(const std::string& message) { return PairingRecord{PairingRecord::Removed{message}}; }

// The tests share the program's keyring and keep apart by service names.
class PairingStoreTest : public testing::Test {
protected:
    // Only a reference: the fixture neither owns the keyring nor empties it, so items stay behind
    // for later tests. A new test needs service names that no other test uses.
    PrivateKeyring& keyring = PrivateKeyring::forThisProgram();
};

TEST_F(PairingStoreTest, EachRecordIsStoredAsItsJSONAndLoadsBack) {
    struct Case {
        std::string name;
        PairingRecord record;
        nlohmann::json stored;
    };
    // A pairing without a predecessor is stored with no "previous" member at all, not with a null
    // one. A removal with an empty message still keeps its "message" member, because loading
    // requires it.
    const std::vector<Case> cases{
        {"paired", paired("k-1", "Café “Nord” ’24"),
         {{"paired", {{"key", "k-1"}, {"storeName", "Café “Nord” ’24"}}}}},
        {"paired-after", paired("k-2", "North", Pairing{DeviceKey{"k-1"}, "South"}),
         {{"paired", {{"key", "k-2"}, {"storeName", "North"}, {"previous", {{"key", "k-1"}, {"storeName", "South"}}}}}}},
        {"removed", removed("This computer was removed from North."),
         {{"removed", {{"message", "This computer was removed from North."}}}}},
        {"removed-silently", removed(""), {{"removed", {{"message", ""}}}}},
    };
    for (const auto& [name, record, stored] : cases) {
        SCOPED_TRACE(name);
        // The case's name doubles as the service name, which is why the first load finds nothing.
        KeychainPairingStore store(name);
        EXPECT_EQ(store.load(), std::nullopt);
        store.save(record);
        EXPECT_EQ(store.load(), record);
        const auto secret = keyring.secret(name, account);
        ASSERT_TRUE(secret);
        // Compared as parsed JSON, so the order of members and the spacing of the stored text do
        // not matter.
        EXPECT_EQ(nlohmann::json::parse(*secret), stored);
    }
}

// The record changes from paired to removed and back, so the item must be found again whatever it
// holds.
TEST_F(PairingStoreTest, SavingAgainReplacesTheOneItemInPlace) {
    KeychainPairingStore store("co.pelmora.relayo.test");
    store.save(paired("first", "North"));
    store.save(removed("Gone."));
    store.save(paired("third", "South", Pairing{DeviceKey{"first"}, "North"}));

    // Asks the keyring itself, since load() returns one record and would not show a second item
    // left beside it.
    const auto items = keyring.items("co.pelmora.relayo.test", account);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(items[0].secret),
              (nlohmann::json{{"paired",
                               {{"key", "third"},
                                {"storeName", "South"},
                                {"previous", {{"key", "first"}, {"storeName", "North"}}}}}}));
    EXPECT_EQ(store.load(), paired("third", "South", Pairing{DeviceKey{"first"}, "North"}));
}

// Each store is read after the other has been written, so a lookup by account alone would show up
// here: all services share the same account.
TEST_F(PairingStoreTest, StoresOfOtherServicesAreApart) {
    KeychainPairingStore north("north"), south("south");
    north.save(paired("n", "North"));
    EXPECT_EQ(south.load(), std::nullopt);
    south.save(removed(""));
    EXPECT_EQ(north.load(), paired("n", "North"));
    EXPECT_EQ(keyring.items("north", account).size(), 1u);
    EXPECT_EQ(keyring.items("south", account).size(), 1u);
}

TEST_F(PairingStoreTest, ClearingRemovesOnlyThisServicesItemAndNeedsNone) {
    KeychainPairingStore north("clear-north"), south("clear-south");
    // Clearing when there is no item must not throw.
    north.clear();  // nothing stored yet
    north.save(paired("n", "North"));
    south.save(paired("s", "South"));
    north.clear();
    EXPECT_EQ(north.load(), std::nullopt);
    EXPECT_TRUE(keyring.items("clear-north", account).empty());
    EXPECT_EQ(south.load(), paired("s", "South"));
    // A cleared service can be saved to again.
    north.save(removed(""));
    EXPECT_EQ(north.load(), removed(""));
}

TEST_F(PairingStoreTest, ItemsThatAreNoRecordLoadAsNothing) {
    // These fall into several groups: text that is no JSON or not valid UTF-8, JSON that is no
    // object, objects with neither or both of the two known members, and records with a member
    // missing or of the wrong type. A bad "previous" spoils the whole record; it is not dropped to
    // save the rest.
    const std::vector<std::string> secrets{
        "",
        "not JSON",
        "\xff\xfe",
        "null",
        "[]",
        "\"paired\"",
        "{}",
        R"({"other": {}})",
        R"({"paired": {"key": "k", "storeName": "S"}, "removed": {"message": ""}})",
        R"({"paired": null})",
        R"({"paired": {"storeName": "S"}})",
        R"({"paired": {"key": "k"}})",
        R"({"paired": {"key": 7, "storeName": "S"}})",
        R"({"paired": {"key": "k", "storeName": ["S"]}})",
        R"({"paired": {"key": "k", "storeName": "S", "previous": {"key": "j"}}})",
        R"({"paired": {"key": "k", "storeName": "S", "previous": "j"}})",
        R"({"removed": {}})",
        R"({"removed": "gone"})",
        R"({"removed": {"message": null}})",
        R"({"removed": {"message": "a"})",
        R"({"removed": {"message": "caf)" "\xe9" R"("}})",
    };
    int index = 0;
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret);
        // A service of its own for each secret, so no load can pick up an item planted in an
        // earlier round.
        const std::string service = "planted-" + std::to_string(index++);
        keyring.plant(service, account, secret);
        // Loading must answer nothing and not throw; an exception would end the test at this
        // secret.
        EXPECT_EQ(KeychainPairingStore(service).load(), std::nullopt);
    }
}

// Unknown members are passed over at the top level, inside the record and inside "previous". A
// null "previous" equals a missing one, unlike null for "paired" or for a message, which makes the
// item unreadable.
TEST_F(PairingStoreTest, UnknownMembersAreIgnoredAndANullPreviousIsNone) {
    const std::vector<std::pair<std::string, PairingRecord>> cases{
        {R"({"paired": {"key": "k", "storeName": "S", "since": 3}, "version": 2})", paired("k", "S")},
        {R"({"paired": {"key": "k", "storeName": "S", "previous": null}})", paired("k", "S")},
        {R"({"paired": {"key": "k", "storeName": "S", "previous": {"key": "j", "storeName": "R", "x": []}}})",
         paired("k", "S", Pairing{DeviceKey{"j"}, "R"})},
        {R"({"removed": {"message": "Bye", "at": "now"}, "note": null})", removed("Bye")},
    };
    int index = 0;
    for (const auto& [secret, record] : cases) {
        SCOPED_TRACE(secret);
        const std::string service = "extra-" + std::to_string(index++);
        keyring.plant(service, account, secret);
        EXPECT_EQ(KeychainPairingStore(service).load(), record);
    }
}

// The key goes into an "authorization" header as it is: one that is empty
// or holds a space, a control character or anything beyond ASCII would
// send "Bearer " alone or split and stretch the header.
TEST_F(PairingStoreTest, AStoredKeyThatCannotGoIntoAHeaderLoadsAsNothing) {
    // The explicit length keeps the NUL inside its key; read as a C string it would end after "ke"
    // and be a good key. The last entry begins with a zero-width space, which looks like nothing
    // when printed.
    const std::vector<std::string> badKeys{
        "", " ", "key with spaces", "key\r\nX-Injected: 1", "key\n", "key\t", std::string("ke\0y", 4),
        "key\x7f", "kéy", "\xe2\x80\x8bkey",
    };
    int index = 0;
    for (const auto& key : badKeys) {
        const std::string service = "bad-key-" + std::to_string(index++);
        SCOPED_TRACE(service);
        // Built and dumped by the JSON library so that control characters are escaped properly.
        // The item is then well-formed JSON, and only the key can be the reason for refusing it.
        const nlohmann::json current{{"paired", {{"key", key}, {"storeName", "S"}}}};
        keyring.plant(service + "-current", account, current.dump());
        EXPECT_EQ(KeychainPairingStore(service + "-current").load(), std::nullopt);

        // The current key is good here, yet a bad previous key makes the whole record load as
        // nothing.
        const nlohmann::json previous{
            {"paired", {{"key", "good"}, {"storeName", "S"}, {"previous", {{"key", key}, {"storeName", "R"}}}}}};
        keyring.plant(service + "-previous", account, previous.dump());
        EXPECT_EQ(KeychainPairingStore(service + "-previous").load(), std::nullopt);
    }

    // All 94 characters from "!" (0x21) to "~" (0x7E). Among them are the quote and the backslash,
    // which JSON has to escape and restore.
    const std::string everyVisibleCharacter = [] {
        std::string key;
        for (char c = 0x21; c <= 0x7E; ++c) key += c;
        return key;
    }();
    KeychainPairingStore store("good-key");
    store.save(paired(everyVisibleCharacter, "S", Pairing{DeviceKey{"!"}, "R"}));
    EXPECT_EQ(store.load(), paired(everyVisibleCharacter, "S", Pairing{DeviceKey{"!"}, "R"}));
}

// "~" is the last character allowed. The byte 0x80 is negative where char is signed, so a check
// against the upper bound alone would let it through.
TEST(DeviceKeyTest, IsWellFormedOnlyWhenNotEmptyAndAllVisibleASCII) {
    EXPECT_TRUE((DeviceKey{"dk_live_0123456789abcdef"}).isWellFormed());
    EXPECT_TRUE((DeviceKey{"~"}).isWellFormed());
    EXPECT_FALSE((DeviceKey{""}).isWellFormed());
    EXPECT_FALSE((DeviceKey{"a b"}).isWellFormed());
    EXPECT_FALSE((DeviceKey{"ab\r"}).isWellFormed());
    EXPECT_FALSE((DeviceKey{"\x80"}).isWellFormed());
}

// The planted item holds both members and so loads as nothing, but it still occupies the service's
// place. Saving has to overwrite it; the count at the end shows that no second item was added.
TEST_F(PairingStoreTest, SavingReplacesAnItemThatDidNotDecode) {
    keyring.plant("damaged", account, R"({"paired": {}, "removed": {}})");
    KeychainPairingStore store("damaged");
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(removed("Gone."));
    EXPECT_EQ(store.load(), removed("Gone."));
    EXPECT_EQ(keyring.items("damaged", account).size(), 1u);
}

TEST_F(PairingStoreTest, ALockedCollectionLoadsNothingAndRefusesToSave) {
    KeychainPairingStore store("locked");
    store.save(paired("k", "North"));
    keyring.lock();
    // The keyring is shared by the whole program, so it must be unlocked again even if an
    // exception leaves this test early. On the normal path unlock() runs twice, here and in the
    // body below, so it has to accept a keyring that is already unlocked.
    struct UnlockedAtTheEnd {
        PrivateKeyring& keyring;
        ~UnlockedAtTheEnd() { keyring.unlock(); }
    } unlockedAtTheEnd{keyring};

    // A locked keyring loads just like an empty one; only saving tells the two apart, by throwing.
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_THROW(store.save(removed("")), KeychainError);

    keyring.unlock();
    // The refused save left the earlier record untouched, with no second item beside it.
    EXPECT_EQ(store.load(), paired("k", "North"));
    EXPECT_EQ(keyring.items("locked", account).size(), 1u);
}

// Without a Secret Service both calls answer at once: a host that starts
// without one must not hang on D-Bus's 25-second time-out. Each case runs
// in a process of its own, apart from the program's keyring.
bool answersAtOnceWithoutAStore() {
    KeychainPairingStore store("nowhere");
    // A steady clock, so that a change of the system time cannot distort the measurement.
    const auto start = std::chrono::steady_clock::now();
    const bool loadedNothing = store.load() == std::nullopt;
    bool refused = false;
    try {
        store.save(paired("k", "North"));
    } catch (const KeychainError&) {
        // Only a KeychainError counts as a refusal; another exception would leave the function and
        // fail the case.
        refused = true;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // EXPECT_EXIT matches its pattern against the child's standard error, so this text must stay
    // in step with the patterns below. The flags print as 1 or 0.
    std::cerr << "loaded nothing: " << loadedNothing << ", refused: " << refused << ", took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Well short of the D-Bus time-out that a call waiting for an answer
    // would run into, and far beyond what a busy machine takes.
    return loadedNothing && refused && took < std::chrono::seconds(20);
}

class PairingStoreWithoutSecretServiceTest : public testing::Test {
protected:
    // In this style the child starts the test program afresh instead of going on from a fork, so
    // it does not inherit threads or a bus connection from earlier tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PairingStoreWithoutSecretServiceTest, NoSessionBusAtAll) {
    // The inner block closes before std::exit, which does not run the destructors of local
    // variables; otherwise the temporary folder would be left behind. A session bus can be found
    // by its address variable, by a socket in the runtime folder or by starting one through the X
    // display, so all three ways are closed.
    EXPECT_EXIT(
        {
            bool answered = false;
            {
                testing_support::TemporaryFolder home;
                testing_support::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
                testing_support::ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
                testing_support::ScopedEnvironment noRuntimeBus("XDG_RUNTIME_DIR", home.path().string());
                testing_support::ScopedEnvironment privateHome("HOME", home.path().string());
                answered = answersAtOnceWithoutAStore();
            }
            std::exit(answered ? 0 : 1);
        },
        testing::ExitedWithCode(0), "loaded nothing: 1, refused: 1");
}

TEST_F(PairingStoreWithoutSecretServiceTest, ASessionBusWithoutTheService) {
    // Here a bus does answer, but nobody on it offers the Secret Service. The inner block lets the
    // bus object be destroyed before the process exits.
    EXPECT_EXIT(
        {
            bool answered = false;
            {
                testing_support::SessionBus bus;  // knows no services
                answered = answersAtOnceWithoutAStore();
            }
            std::exit(answered ? 0 : 1);
        },
        testing::ExitedWithCode(0), "loaded nothing: 1, refused: 1");
}

}  // namespace
