// The byte-stream layer: a reader and a writer over fixed-size buffers, each
// drawing on a source or a sink (a file descriptor here; memory in the tests).
// Memory never grows with the input or the length of a line.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace hz {

inline constexpr int end_of_input = -1;
inline constexpr std::size_t buffer_size = 128 * 1024;
// The room a writer keeps past its buffer for what a bulk step reserves:
// the most a step writes for a whole reader's buffer, up to 6 bytes for
// each byte read, so that one step takes all that a read brought rather
// than a part cut to the room left. Pages that are never written are never
// touched.
inline constexpr std::size_t reserve_room = 7 * buffer_size;
// Bytes a reader keeps after its data, so that bulk steps may read whole
// blocks past the end of what was read.
inline constexpr std::size_t read_slack = 64;

// Where a reader gets its bytes. read() returns the number of bytes stored
// (at most n), 0 at the end of input, or -1 with errno set on failure.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::ptrdiff_t read(unsigned char* buf, std::size_t n) = 0;
};

// Where a writer sends its bytes. write() returns false with errno set when
// not all of the n bytes could be written; close() returns false with errno
// set when an error shows only at the end (a full disk behind a network file
// system, a quota).
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool write(const unsigned char* buf, std::size_t n) = 0;
    virtual bool close() { return true; }
};

class FdSource final : public Source {
  public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override;

    // Calls `hook` before each read that would wait for its bytes: on a
    // pipe, socket or terminal with nothing to read yet, so that the program
    // can write out what it holds first. A regular file or a block device
    // never makes a read wait, and its reads cost no test.
    void before_wait(std::function<void()> hook);

  private:
    int fd_;
    std::function<void()> before_wait_;  // set only where a read may wait
};

// The system's write(), or a stand-in for tests.
using WriteCall = std::ptrdiff_t (*)(int fd, const void* buf, std::size_t n);

class FdSink final : public Sink {
  public:
    explicit FdSink(int fd, WriteCall write_call = nullptr) : fd_(fd), write_call_(write_call) {}
    // A write that takes no byte is a failure (EIO) rather than one to try
    // again forever.
    bool write(const unsigned char* buf, std::size_t n) override;
    // Closes the descriptor, as a filter's stdout is closed at its end; a
    // descriptor that was never open (EBADF) is no failure here.
    bool close() override;

  private:
    int fd_;
    WriteCall write_call_;
};

struct Aligned {
    static constexpr std::size_t alignment = 4096;
    static unsigned char* allocate(std::size_t n);
    void operator()(unsigned char* p) const;
};

// Buffered input with get, push-back of one byte and direct access to the
// buffered bytes for bulk steps. The end of input and a read failure are both
// sticky; a failure reads as the end of input and is kept in error().
class Reader {
  public:
    explicit Reader(Source& source);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    int get() {
        if (pos_ == end_) [[unlikely]]
            return refill();
        return *pos_++;
    }

    // Push back the byte that the last get() returned; the end of input is
    // not pushed back, so the next get() meets it again.
    void unget(int c) {
        if (c != end_of_input) *--pos_ = static_cast<unsigned char>(c);
    }

    // Bulk access: the bytes buffered now, and consuming some of them.
    const unsigned char* data() const { return pos_; }
    std::size_t available() const { return static_cast<std::size_t>(end_ - pos_); }
    void consume(std::size_t n) { pos_ += n; }
    // Refills an empty buffer; false at the end of input.
    bool fill();
    // Moves up to n bytes to dst: those buffered, or when none are, a read
    // of the source straight into dst (after the refill hook), for a caller
    // that keeps a buffer of its own. Returns how many; 0 at the end of
    // input or on a failure.
    std::size_t take(unsigned char* dst, std::size_t n);

    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    // Forgets what is buffered, the end of input and a failure, so that the
    // reader reads its source anew (one that holds another text now).
    void restart() {
        pos_ = end_;
        at_end_ = false;
        error_ = 0;
    }

    // Calls `hook` before each read of the source that refills the buffer,
    // so that the program can write out what it holds before the read.
    void before_refill(std::function<void()> hook) { before_refill_ = std::move(hook); }

  private:
    int refill();

    Source& source_;
    // Room before the data keeps a push-back possible after a refill, and
    // keeps the data aligned: the kernel copies into aligned memory faster.
    static constexpr std::size_t head_room = 64;
    std::unique_ptr<unsigned char[], Aligned> buf_;
    unsigned char* pos_;
    unsigned char* end_;
    bool at_end_ = false;
    int error_ = 0;
    std::function<void()> before_refill_;
};

// Buffered output with put, literals, and the few number formats the programs
// print. A write failure is sticky: later output is dropped, and error() keeps
// the errno of the first failure for the caller to report.
class Writer {
  public:
    explicit Writer(Sink& sink);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes the low 8 bits of c.
    void put(int c) {
        if (pos_ == end_) [[unlikely]]
            drain();
        *pos_++ = static_cast<unsigned char>(c);
    }

    void write(const unsigned char* p, std::size_t n) {
        if (n <= static_cast<std::size_t>(end_ - pos_)) [[likely]] {
            std::memcpy(pos_, p, n);
            pos_ += n;
        } else {
            write_slow(p, n);
        }
    }
    void write(std::string_view s) {
        write(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    }
    // A literal, by the name the bulk steps' output gives it too, so that a
    // rule can be written once for both.
    void put(std::string_view literal) { write(literal); }

    // Room for up to n bytes written straight into the buffer, past its end
    // into `reserve_room` where need be; n is cut to the room there is.
    // commit() then says how many were used.
    unsigned char* reserve_up_to(std::size_t& n) {
        std::size_t room = static_cast<std::size_t>(end_ + reserve_room - pos_);
        if (n > room) n = room;
        return pos_;
    }
    // A step that wrote past the buffer's end sends it on.
    void commit(std::size_t n) {
        pos_ += n;
        if (pos_ >= end_) drain();
    }

    // "%<width>x": lower-case hexadecimal, padded on the left with spaces.
    void put_hex(unsigned value, int width);
    // "%d"
    void put_decimal(long long value);

    // Sends the buffer on; false once any write has failed.
    bool flush();
    // Flushes, then closes the sink; false once any write or the close has
    // failed.
    bool close();
    bool empty() const { return pos_ == buf_.get(); }
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

  private:
    void drain();
    void write_slow(const unsigned char* p, std::size_t n);

    Sink& sink_;
    std::unique_ptr<unsigned char[], Aligned> buf_;
    unsigned char* pos_;
    unsigned char* end_;
    int error_ = 0;
};

}  // namespace hz
