#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "entry/entry.hpp"
#include "stream/stream.hpp"
#include "testing/support.hpp"

namespace {

TEST(Reader, GetsEveryByteAndPushesBackAcrossReads) {
    std::string data = "abc";
    for (std::size_t chunk : {1, 2, 3}) {
        hztest::MemorySource source(data, chunk);
        hz::Reader in(source);
        std::string seen;
        for (int c; (c = in.get()) != hz::end_of_input;) {
            seen += static_cast<char>(c);
            // Push back and read again: the same byte comes back once.
            in.unget(c);
            ASSERT_EQ(in.get(), c);
        }
        EXPECT_EQ(seen, data);
        in.unget(hz::end_of_input);
        EXPECT_EQ(in.get(), hz::end_of_input);
        EXPECT_FALSE(in.failed());
    }
}

TEST(Reader, PushBackAtTheFirstByteOfARefilledBuffer) {
    std::string data(hz::buffer_size + 1, 'x');
    data.back() = 'y';
    hztest::MemorySource source(data);
    hz::Reader in(source);
    for (std::size_t i = 0; i < hz::buffer_size; ++i)
        in.get();
    ASSERT_EQ(in.get(), 'y');
    in.unget('y');
    EXPECT_EQ(in.get(), 'y');
    EXPECT_EQ(in.get(), hz::end_of_input);
}

class FailingSource : public hz::Source {
  public:
    std::ptrdiff_t read(unsigned char*, std::size_t) override {
        errno = EISDIR;
        return -1;
    }
};

class FailingSink : public hz::Sink {
  public:
    bool write(const unsigned char*, std::size_t) override {
        ++calls;
        errno = ENOSPC;
        return false;
    }
    int calls = 0;
};

TEST(Reader, FailureReadsAsEndOfInputAndIsKept) {
    FailingSource source;
    hz::Reader in(source);
    EXPECT_EQ(in.get(), hz::end_of_input);
    EXPECT_EQ(in.get(), hz::end_of_input);
    EXPECT_EQ(in.error(), EISDIR);
}

// take(): what is buffered first, then reads straight into the caller's
// room; restart() reads a source that has more again.
TEST(Reader, TakesBufferedBytesThenReadsStraightOn) {
    hztest::MemorySource source("abcdefgh", 3);
    hz::Reader in(source);
    ASSERT_EQ(in.get(), 'a');
    unsigned char room[16];
    std::string taken;
    for (std::size_t n; (n = in.take(room, sizeof room)) > 0;)
        taken.append(reinterpret_cast<const char*>(room), n);
    EXPECT_EQ(taken, "bcdefgh");
    EXPECT_EQ(in.get(), hz::end_of_input);

    std::string_view text = "xy";
    struct Again final : hz::Source {
        std::string_view* text;
        std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
            const std::size_t k = std::min(n, text->size());
            std::memcpy(buf, text->data(), k);
            text->remove_prefix(k);
            return static_cast<std::ptrdiff_t>(k);
        }
    } again;
    again.text = &text;
    hz::Reader reader(again);
    EXPECT_EQ(reader.get(), 'x');
    reader.restart();  // what was buffered is gone
    EXPECT_EQ(reader.get(), hz::end_of_input);
    text = "z";
    reader.restart();
    EXPECT_EQ(reader.get(), 'z');
    EXPECT_EQ(reader.get(), hz::end_of_input);
}

TEST(Writer, FailureIsStickyAndLaterOutputDropped) {
    FailingSink sink;
    hz::Writer out(sink);
    for (std::size_t i = 0; i < 3 * hz::buffer_size; ++i)
        out.put('a');
    out.write(std::string(2 * hz::buffer_size, 'b'));
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error(), ENOSPC);
    EXPECT_EQ(sink.calls, 1);
}

TEST(Writer, NumberFormats) {
    hztest::StringSink sink;
    hz::Writer out(sink);
    out.put_hex(0x7e41, 4);
    out.put('|');
    out.put_hex(0xa, 2);
    out.put('|');
    out.put_hex(0xb0, 2);
    out.put('|');
    out.put_hex(0x123, 2);
    out.put('|');
    out.put_decimal(0);
    out.put('|');
    out.put_decimal(1234567890123LL);
    out.put('|');
    out.put_decimal(-42);
    out.put(0x1FF);  // low 8 bits only
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(sink.text, "7e41| a|b0|123|0|1234567890123|-42\xFF");
}

TEST(Writer, LongWritesArriveWhole) {
    hztest::StringSink sink;
    hz::Writer out(sink);
    std::string big(2 * hz::buffer_size + 5, 'q');
    out.put('<');
    out.write(big);
    std::size_t n = 3;
    unsigned char* room = out.reserve_up_to(n);
    ASSERT_EQ(n, 3u);
    room[0] = room[1] = room[2] = '>';
    out.commit(3);
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(sink.text, "<" + big + ">>>");
}

// A bulk step reserves room for its most, several bytes for each of a whole
// reader's buffer, and gets all of it with output already buffered; what it
// commits past the buffer's end is sent on then.
TEST(Writer, ReservesRoomForAWholeBufferOfSteps) {
    hztest::StringSink sink;
    hz::Writer out(sink);
    const std::string head(hz::buffer_size - 1, 'h');
    out.write(head);
    std::size_t n = 6 * hz::buffer_size + 64;
    unsigned char* room = out.reserve_up_to(n);
    ASSERT_EQ(n, 6 * hz::buffer_size + 64);
    std::memset(room, 's', 2 * hz::buffer_size);
    out.commit(2 * hz::buffer_size);
    EXPECT_EQ(sink.text, head + std::string(2 * hz::buffer_size, 's'));
    out.put('>');
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(sink.text.size(), head.size() + 2 * hz::buffer_size + 1);
}

// A write() that takes nothing, as a faulty device may.
std::ptrdiff_t takes_nothing(int, const void*, std::size_t) {
    return 0;
}

TEST(FdSink, AWriteThatTakesNothingIsAFailure) {
    hz::FdSink sink(1, takes_nothing);
    hz::Writer out(sink);
    out.write("text");
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error(), EIO);
}

// Accepts every write; fails at the close.
class FailingAtClose : public hz::Sink {
  public:
    bool write(const unsigned char*, std::size_t) override { return true; }
    bool close() override {
        errno = EDQUOT;
        return false;
    }
};

TEST(FinishFilter, AFailureAtTheCloseOfStdoutIsAFailure) {
    hztest::MemorySource source("");
    hz::Reader in(source);
    FailingAtClose sink;
    hz::Writer out(sink);
    out.write("text");
    EXPECT_EQ(hz::finish_filter("test", in, out), hz::exit_io_failure);
    EXPECT_EQ(out.error(), EDQUOT);
}

TEST(FdSink, ClosingWhatWasNeverOpenIsNoFailure) {
    hz::FdSink never_open(-1);
    EXPECT_TRUE(never_open.close());
}

TEST(Reader, CallsItsHookBeforeEachRefill) {
    std::string data(3 * hz::buffer_size, 'a');
    hztest::MemorySource source(data);
    hz::Reader in(source);
    hztest::StringSink message_sink;
    hz::Writer messages(message_sink);
    in.before_refill([&] { messages.flush(); });
    ASSERT_TRUE(in.fill());
    messages.write("first");
    in.consume(in.available());
    EXPECT_EQ(message_sink.text, "");
    ASSERT_TRUE(in.fill());  // the next buffer: the message is out
    EXPECT_EQ(message_sink.text, "first");
}

TEST(FdSource, CallsItsHookOnlyBeforeAReadThatWouldWait) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    hz::FdSource source(fds[0]);
    int waits = 0;
    source.before_wait([&] { ++waits; });
    unsigned char buf[8];
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    EXPECT_EQ(source.read(buf, sizeof buf), 2);
    EXPECT_EQ(waits, 0);  // the bytes were there
    close(fds[1]);
    EXPECT_EQ(source.read(buf, sizeof buf), 0);
    EXPECT_EQ(waits, 0);  // the end of input is there too
    close(fds[0]);

    // A pipe with nothing in it yet: the hook runs, then the read waits.
    ASSERT_EQ(pipe(fds), 0);
    hz::FdSource waiting(fds[0]);
    waiting.before_wait([&] {
        ++waits;
        ASSERT_EQ(write(fds[1], "c", 1), 1);
    });
    EXPECT_EQ(waiting.read(buf, sizeof buf), 1);
    EXPECT_EQ(waits, 1);
    close(fds[0]);
    close(fds[1]);

    // A regular file never makes a read wait: no hook, not even at its end.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    hz::FdSource from_file(fileno(file));
    from_file.before_wait([&] { ++waits; });
    EXPECT_EQ(from_file.read(buf, sizeof buf), 0);
    EXPECT_EQ(waits, 1);
    std::fclose(file);
}

}  // namespace
