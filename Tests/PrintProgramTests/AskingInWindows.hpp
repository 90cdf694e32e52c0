#pragma once

#include "Platform/FileSystem.hpp"
#include "PlumeoCore/Conversation/JSONValue.hpp"
#include "Support/EventDeadline.hpp"
#include "Support/TestScheduler.hpp"
#include "Support/TestSupport.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A print program serving an AI app that cannot ask its user, so that it
// asks in windows of its own, on a private X server; a private scheduler
// whose emulated printer "Office" is the default, and a home with a
// Downloads folder.
class AskingInWindows : public testing::Test {
protected:
    // Keys on the confirmation window: it opens with Cancel focused, and Tab
    // goes on to Print.
    inline static const std::vector<std::string> pressPrint{"Tab", "space"};
    inline static const std::vector<std::string> pressEscape{"Escape"};

    testing_support::TemporaryFolder home;
    testing_support::VirtualDisplay display;
    testing_support::TestScheduler scheduler;
    testing_support::EmulatedPrinter office = scheduler.addEmulatedPrinter(
        "Office", *platform::readWholeFile(testing_support::supportFolder() / "emulated-printer-attributes.txt"));
    std::unique_ptr<testing_support::ChildProcess> client;

    void SetUp() override {
        scheduler.command({"lpadmin", "-d", "Office"});
        std::filesystem::create_directories(home.path() / "Downloads");
    }

    void addPDF(const std::string& name) const {
        testing_support::writeFile(home.path() / "Downloads" / name, testing_support::samplePDF());
    }

    // Starts the program with the options and the environment above, and
    // initializes it as Codex, which cannot ask its user; reads the
    // initialize reply unless told not to.
    void startProgram(const std::string& program, testing_support::ProcessOptions options,
                      bool readTheReply = true) {
        options.environment.merge(scheduler.clientEnvironment());
        options.environment.merge(display.environment());
        options.environment["HOME"] = home.path().string();
        options.environment["XDG_CONFIG_HOME"] = std::nullopt;
        options.environment["XDG_DATA_HOME"] = std::nullopt;
        client = std::make_unique<testing_support::ChildProcess>(program, std::vector<std::string>{"mcp"}, options);
        client->writeLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{},"clientInfo":{"name":"codex","version":"1.0"}}})");
        if (readTheReply) {
            ASSERT_TRUE(client->readLine(testing_support::eventDeadline));
        }
    }

    void printPDF(int id, const std::string& name) {
        client->writeLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":"print_pdf","arguments":{"path":"~/Downloads/)" +
                          name + R"("}}})");
    }

    // Whether a tool's reply is an error, or no reply at all.
    static bool isError(const std::string& reply) {
        const auto decoded = plumeo::JSONValue::decode(reply);
        const auto* result = decoded ? decoded->member("result") : nullptr;
        const auto* error = result ? result->member("isError") : nullptr;
        return error == nullptr || error->boolean() == nullptr || *error->boolean();
    }
};
