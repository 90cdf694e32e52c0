#include "PlumeoCore/Conversation/ClientLog.hpp"
#include "PlumeoCore/Conversation/LocalFiles.hpp"
#include "PlumeoCore/PrintTools/NoAsk.hpp"
#include "PlumeoCore/PrintTools/PrintDesk.hpp"
#include "PlumeoCore/PrintTools/PrintLog.hpp"
#include "Support/TestSupport.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <tuple>

using plumeo::LocalFiles;
using testing_support::PlantedInPlace;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryFolder;
using testing_support::at;
namespace fs = std::filesystem;

namespace {

// One writer of a file in the shared folder, with the file it writes.
struct SharedFileWriter {
    std::string name;
    std::function<fs::path()> file;
    std::function<void()> write;
    // Written to a temporary file that then takes the name's place, so that
    // what stood there is replaced rather than refused.
    bool replacesWhole = false;
};

void PrintTo(const SharedFileWriter& writer, std::ostream* out) { *out << writer.name; }

const plumeo::PrintRecord printed{at("2025-06-18T09:30:00Z"), "a.pdf", "Office Laser", "Office_Laser", 1, 1,
                                  plumeo::PrintRecord::Outcome::sent(7), true};

const std::vector<SharedFileWriter> writers{
    {"clientLog", LocalFiles::clients, [] { plumeo::ClientLog::standard().record("claude-code", printed.time); }},
    {"printLogAdd", LocalFiles::prints, [] { plumeo::PrintLog::standard().add(printed); }},
    {"printLogLockOfAdd", [] { return plumeo::PrintLog::standard().lockFile(); },
     [] { plumeo::PrintLog::standard().add(printed); }},
    {"printLogLockOfDropOld", [] { return plumeo::PrintLog::standard().lockFile(); },
     [] {
         testing_support::writeFile(LocalFiles::prints(), printed.line());
         plumeo::PrintLog::standard().dropOld(printed.time);
     }},
    {"printLogLockOfMarkCancelled", [] { return plumeo::PrintLog::standard().lockFile(); },
     [] { plumeo::PrintLog::standard().markCancelled(7); }},
    {"pauseMarker", LocalFiles::paused, [] { plumeo::PauseSwitch::standard().set(true); }},
    {"noAskState", LocalFiles::noAsk, [] { plumeo::NoAsk::standard().write("Office_Laser", printed.time); }, true},
};

class SharedFolderWrites
    : public testing::TestWithParam<std::tuple<SharedFileWriter, PlantedInPlace::Kind>> {
protected:
    TemporaryFolder data;
    ScopedEnvironment dataHome{"XDG_DATA_HOME", data.path().string()};
};

}  // namespace

// A stranger who can write in the shared folder puts a FIFO or a link where
// the program writes. The test's name holds "NeverBlock": ctest stops it
// after a minute, so a writer that blocked on the FIFO fails it rather
// than hanging.
TEST_P(SharedFolderWrites, NeverBlockOnAFIFONorWriteThroughALink) {
    const auto& [writer, kind] = GetParam();
    fs::create_directories(LocalFiles::folder());
    const PlantedInPlace planted(writer.file(), kind);
    if (writer.replacesWhole) {
        EXPECT_NO_THROW(writer.write());
        struct stat status {};
        ASSERT_EQ(::lstat(writer.file().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
    } else {
        EXPECT_THROW(writer.write(), std::system_error);
        EXPECT_TRUE(planted.stillThere());
    }
    EXPECT_TRUE(planted.nothingReachedIt());
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SharedFolderWrites,
    testing::Combine(testing::ValuesIn(writers),
                     testing::Values(PlantedInPlace::Kind::fifo, PlantedInPlace::Kind::fifoWithReader,
                                     PlantedInPlace::Kind::link)),
    [](const testing::TestParamInfo<std::tuple<SharedFileWriter, PlantedInPlace::Kind>>& info) {
        return std::get<0>(info.param).name + "_" + PlantedInPlace::name(std::get<1>(info.param));
    });
