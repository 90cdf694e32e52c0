/*
 * Feeds bytes through a pipe and checks how LineReader turns them into lines, timeouts, over-long
 * notices and the end of input. Successive calls to next share one buffer, so many tests depend on
 * what an earlier call has already read. Input that may exceed what a pipe holds is written from a
 * second thread, since the write blocks until the reader drains it. Those tests read through to
 * the end before joining the writer.
 */
#include "PlumeoCore/Conversation/LineReader.hpp"

#include "Support/TestSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using plumeo::ClientInput;
using plumeo::LineReader;
using testing_support::Pipe;

namespace {

// Uses the steady clock, so a change of the system time cannot upset the measured waits.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(LineReader, GivesLinesThenTheLastPieceThenClosedForEver) {
    Pipe pipe;
    pipe.write("a\nb");
    // Without this the reader could not tell that "b" is complete and would go on waiting for a
    // line feed.
    pipe.closeWriting();
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::line("a"));
    EXPECT_EQ(reader.next(), ClientInput::line("b"));
    EXPECT_EQ(reader.next(), ClientInput::closed());
    // The end is a lasting state: asking again, with or without a limit, gives closed and does not
    // block.
    EXPECT_EQ(reader.next(), ClientInput::closed());
    EXPECT_EQ(reader.next(1.0), ClientInput::closed());
}

TEST(LineReader, KeepsEmptyLinesAndCarriageReturns) {
    Pipe pipe;
    // Only the line feed separates lines. The carriage return stays in the text, and an empty line
    // is reported, not skipped.
    pipe.write("\nabc\r\n");
    pipe.closeWriting();
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::line(""));
    EXPECT_EQ(reader.next(), ClientInput::line("abc\r"));
    EXPECT_EQ(reader.next(), ClientInput::closed());
}

TEST(LineReader, RepairsBytesThatAreNotUTF8) {
    Pipe pipe;
    // FF can never start a character and gives one U+FFFD. C3 lacks its second byte, so it alone
    // is replaced and "(" survives. ED A0 80 would encode a surrogate, which UTF-8 forbids, and
    // gives three. The last line is valid and must pass unchanged.
    pipe.write("\xFF\n"
               "a\xC3(b\n"
               "\xED\xA0\x80\n"
               "ok \xE2\x80\x99\n");
    pipe.closeWriting();
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::line("\xEF\xBF\xBD"));
    EXPECT_EQ(reader.next(), ClientInput::line("a\xEF\xBF\xBD(b"));
    EXPECT_EQ(reader.next(), ClientInput::line("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
    EXPECT_EQ(reader.next(), ClientInput::line("ok \xE2\x80\x99"));
}

TEST(LineReader, NoTimeGivesABufferedLineButReadsNothing) {
    Pipe pipe;
    pipe.write("one\ntwo\n");
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::line("one"));
    // "two" is buffered already; a zero or negative limit still returns it.
    EXPECT_EQ(reader.next(0.0), ClientInput::line("two"));

    // Written after the buffer was emptied, so it sits in the pipe. A call with no time must not
    // fetch it, and only the unlimited call below does.
    pipe.write("three\n");
    EXPECT_EQ(reader.next(0.0), ClientInput::nothingInTime());
    EXPECT_EQ(reader.next(-5.0), ClientInput::nothingInTime());
    EXPECT_EQ(reader.next(), ClientInput::line("three"));
}

TEST(LineReader, TimesOutOnSilenceAndKeepsWhatItRead) {
    Pipe pipe;
    pipe.write("par");
    LineReader reader(pipe.reading);
    const auto start = std::chrono::steady_clock::now();
    // The time runs out in the middle of a line. "par" must stay buffered, because the next call
    // has to join it to "tial".
    EXPECT_EQ(reader.next(0.1), ClientInput::nothingInTime());
    const double waited = secondsSince(start);
    // Slightly under the requested 0.1 seconds to allow for rounding, while the upper bound is
    // loose so that a busy machine does not fail the test.
    EXPECT_GE(waited, 0.09);
    EXPECT_LT(waited, 5.0) << "it waited far beyond its time";

    std::thread writer([&] {
        // The delay makes it likely that the reader is already waiting when the rest of the line
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.write("tial\n");
    });
    EXPECT_EQ(reader.next(5.0), ClientInput::line("partial"));
    writer.join();
}

TEST(LineReader, ReadsAVeryLongLine) {
    Pipe pipe;
    // Five megabytes are far more than a pipe holds, so the line has to be assembled from many
    // reads.
    const std::string line(5 * 1024 * 1024, 'x');
    std::thread writer([&] {
        pipe.write(line + "\nnext\n");
        pipe.closeWriting();
    });
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::line(line));
    EXPECT_EQ(reader.next(), ClientInput::line("next"));
    EXPECT_EQ(reader.next(), ClientInput::closed());
    writer.join();
}

TEST(LineReader, ALineAtTheLimitIsALine) {
    Pipe pipe;
    const std::string line(LineReader::maximumLineLength, 'x');
    std::thread writer([&] {
        // The same text twice: with the carriage return it is one byte over the limit, and without
        // it exactly at the limit. The second also ends without a line feed, so the limit applies
        // equally to a last piece.
        pipe.write(line + "\r\n" + line);
        pipe.closeWriting();
    });
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::tooLong());  // the carriage return makes it one byte longer
    EXPECT_EQ(reader.next(), ClientInput::line(line));
    EXPECT_EQ(reader.next(), ClientInput::closed());
    writer.join();
}

// The parts in which an over-long line arrives; whatever they are, the line
// gives tooLong and the lines around it are kept. The parts are made only
// when the test runs: every test process starts by making every case.
struct OverlongCase {
    std::string name;
    // A function rather than the strings themselves, called by the writer when its case runs.
    std::function<std::vector<std::string>()> parts;

    friend void PrintTo(const OverlongCase& given, std::ostream* into) { *into << given.name; }
};

class OverlongLine : public testing::TestWithParam<OverlongCase> {};

TEST_P(OverlongLine, IsDroppedAndTheNextLineServed) {
    Pipe pipe;
    std::thread writer([&] {
        // Each part is a write of its own, but the pipe may join or split them, so the reader
        // cannot rely on these boundaries.
        for (const auto& part : GetParam().parts()) pipe.write(part);
        pipe.closeWriting();
    });
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::line("before"));
    EXPECT_EQ(reader.next(), ClientInput::tooLong());
    // Measured just after the long line was dropped. The bound comes from the limit and not from
    // the line's length: what is over the limit must be discarded as it arrives, not collected
    // first.
    EXPECT_LE(reader.bytesHeld(), 2 * (LineReader::maximumLineLength + 65536));
    EXPECT_EQ(reader.next(), ClientInput::line("after"));
    EXPECT_EQ(reader.next(), ClientInput::closed());
    // What held the long line was given back.
    EXPECT_LT(reader.bytesHeld(), 1024u * 1024u);
    writer.join();
}

// The second case has a line of 20,000,004 bytes and ends with an "after" that has no line feed.
// In the third the line is over the limit before its line feed is written, so the reader has to
// remember that it is discarding until that byte comes.
INSTANTIATE_TEST_SUITE_P(
    Parts, OverlongLine,
    testing::Values(
        OverlongCase{"one byte over, its line feed in the same write",
                     [] {
                         return std::vector<std::string>{
                             "before\n" + std::string(LineReader::maximumLineLength + 1, '1') + "\nafter\n"};
                     }},
        OverlongCase{"20 MB of small numbers, the end coming later",
                     [] {
                         return std::vector<std::string>{"before\n[", std::string(20'000'000, '1'), ",1]\nafter"};
                     }},
        OverlongCase{"the line feed alone in the last write", [] {
                         return std::vector<std::string>{
                             "before\n", std::string(LineReader::maximumLineLength + 100, ' '), "\n", "after\n"};
                     }}));

TEST(LineReader, AnOverlongLastLineIsDroppedWhenTheInputEnds) {
    Pipe pipe;
    std::thread writer([&] {
        // No line feed ever comes, so the end of input finishes the line. It is reported once as
        // too long, and its remains must not turn up as a last piece.
        pipe.write(std::string(LineReader::maximumLineLength + 1, 'x'));
        pipe.closeWriting();
    });
    LineReader reader(pipe.reading);
    EXPECT_EQ(reader.next(), ClientInput::tooLong());
    EXPECT_EQ(reader.next(), ClientInput::closed());
    writer.join();
}

TEST(LineReader, ManySmallLinesArriveInOrder) {
    Pipe pipe;
    std::string input;
    // About 109 kilobytes in all. Lines will fall across the borders between reads and must be
    // joined without loss or reordering.
    for (int index = 0; index < 20000; ++index) input += std::to_string(index) + "\n";
    std::thread writer([&] {
        pipe.write(input);
        pipe.closeWriting();
    });
    LineReader reader(pipe.reading);
    for (int index = 0; index < 20000; ++index) ASSERT_EQ(reader.next(), ClientInput::line(std::to_string(index)));
    EXPECT_EQ(reader.next(), ClientInput::closed());
    writer.join();
}

TEST(LineReader, NonBlockingInputIsNotEndedByEAGAIN) {
    Pipe pipe;
    // With O_NONBLOCK, reading an empty pipe fails with EAGAIN instead of waiting. The reader must
    // take that as "nothing yet" and wait, not as the end.
    ASSERT_EQ(::fcntl(pipe.reading, F_SETFL, O_NONBLOCK), 0);
    LineReader reader(pipe.reading);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.write("later\n");
    });
    EXPECT_EQ(reader.next(), ClientInput::line("later"));
    writer.join();
    // The writer is still open, so silence gives a timeout. Only after closeWriting does the same
    // descriptor report the end.
    EXPECT_EQ(reader.next(0.05), ClientInput::nothingInTime());
    pipe.closeWriting();
    EXPECT_EQ(reader.next(), ClientInput::closed());
}

TEST(LineReader, AClosedWriterIsSeenAtOnceEvenWithATimeLimit) {
    Pipe pipe;
    pipe.closeWriting();
    LineReader reader(pipe.reading);
    const auto start = std::chrono::steady_clock::now();
    // The end of input has to wake the wait. The time limit is twice the bound checked below, so
    // sitting it out would fail.
    EXPECT_EQ(reader.next(10.0), ClientInput::closed());
    EXPECT_LT(secondsSince(start), 5.0) << "it waited for its time rather than the end";
}

TEST(LineReader, ADescriptorThatIsNotOpenGivesClosed) {
    int ends[2];
    // Opening a pipe and closing both ends yields a number that was valid a moment ago and now
    // names no open descriptor.
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    LineReader reader(ends[0]);
    // Reading fails with an error here, and the reader reports that as the end of input, so a
    // caller's loop stops instead of retrying.
    EXPECT_EQ(reader.next(), ClientInput::closed());
}
