/*
 * Moves bytes between descriptors and fixed buffers. A Reader asks its Source for more only once
 * its buffer is empty; a Writer hands its buffer to its Sink when it fills or is flushed. Failures
 * come up through errno: the descriptor classes retry EINTR themselves, and Reader and Writer
 * store anything else in error_, where it stops further reads until a restart, or further writes
 * for good.
 */
#include "stream/stream.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace hz {

void FdSource::before_wait(std::function<void()> hook) {
    struct stat st {};
    if (fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return;
    before_wait_ = std::move(hook);
}

std::ptrdiff_t FdSource::read(unsigned char* buf, std::size_t n) {
    if (before_wait_) {
        pollfd ready{fd_, POLLIN, 0};
        // The zero timeout makes poll a mere question: 0 means nothing is ready, and a failed poll
        // (-1) runs the hook too. A hung-up pipe counts as ready, so its end does not run it.
        if (poll(&ready, 1, 0) != 1) before_wait_();
    }
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool FdSink::write(const unsigned char* buf, std::size_t n) {
    while (n > 0) {
        std::ptrdiff_t done = write_call_ ? write_call_(fd_, buf, n) : ::write(fd_, buf, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done == 0) {
            errno = EIO;
            return false;
        }
        // A short write is no failure: if 300 of 1000 bytes went out, the loop goes on with the
        // other 700.
        buf += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool FdSink::close() {
    // After EINTR the descriptor is closed all the same on the systems this
    // runs on: trying again could close another.
    if (::close(fd_) == 0 || errno == EINTR || errno == EBADF) return true;
    return false;
}

unsigned char* Aligned::allocate(std::size_t n) {
    return static_cast<unsigned char*>(::operator new(n, std::align_val_t(alignment)));
}

void Aligned::operator()(unsigned char* p) const {
    ::operator delete(p, std::align_val_t(alignment));
}

Reader::Reader(Source& source)
    : source_(source),
      buf_(Aligned::allocate(head_room + buffer_size + read_slack)),
      pos_(buf_.get() + head_room),
      end_(pos_) {}

bool Reader::fill() {
    if (pos_ != end_) return true;
    if (at_end_) return false;
    if (before_refill_) before_refill_();
    std::ptrdiff_t got = source_.read(buf_.get() + head_room, buffer_size);
    if (got <= 0) {
        // Zero in error_ means no failure, so a source that fails without setting errno is
        // recorded as EIO.
        if (got < 0) error_ = errno != 0 ? errno : EIO;
        at_end_ = true;
        return false;
    }
    pos_ = buf_.get() + head_room;
    end_ = pos_ + got;
    // Bulk steps look at the bytes past the data; they are never used, but
    // they are kept defined.
    std::memset(end_, 0, read_slack);
    return true;
}

std::size_t Reader::take(unsigned char* dst, std::size_t n) {
    if (pos_ != end_) {
        const std::size_t k = std::min(n, available());
        std::memcpy(dst, pos_, k);
        pos_ += k;
        return k;
    }
    if (at_end_ || n == 0) return 0;
    if (before_refill_) before_refill_();
    // The bytes bypass buf_, so pos_ and end_ stay equal and the next call reads the source again.
    // One read may bring fewer than n bytes.
    const std::ptrdiff_t got = source_.read(dst, n);
    if (got <= 0) {
        if (got < 0) error_ = errno != 0 ? errno : EIO;
        at_end_ = true;
        return 0;
    }
    return static_cast<std::size_t>(got);
}

int Reader::refill() {
    if (!fill()) return end_of_input;
    return *pos_++;
}

Writer::Writer(Sink& sink)
    : sink_(sink),
      buf_(Aligned::allocate(buffer_size + reserve_room)),
      pos_(buf_.get()),
      end_(pos_ + buffer_size) {}

void Writer::drain() {
    // The length comes from pos_, which commit() may have moved past end_ into the reserve. After
    // a failure the sink is left alone, but pos_ is still reset so that later puts have room.
    if (error_ == 0 && !sink_.write(buf_.get(), static_cast<std::size_t>(pos_ - buf_.get())))
        error_ = errno != 0 ? errno : EIO;
    pos_ = buf_.get();
}

void Writer::write_slow(const unsigned char* p, std::size_t n) {
    // A whole buffer's worth or more goes to the sink as it is, after what
    // the buffer holds: copying it through the buffer gains nothing.
    if (n >= buffer_size) {
        // Draining first keeps the output in order.
        drain();
        if (error_ == 0 && !sink_.write(p, n)) error_ = errno != 0 ? errno : EIO;
        return;
    }
    while (n > 0) {
        if (pos_ == end_) drain();
        std::size_t take = std::min(n, static_cast<std::size_t>(end_ - pos_));
        std::memcpy(pos_, p, take);
        pos_ += take;
        p += take;
        n -= take;
    }
}

void Writer::put_hex(unsigned value, int width) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // For 0x1F and width 4, n is 2, so two spaces precede "1f"; a number wider than width is
    // printed whole.
    for (int pad = width - n; pad > 0; --pad)
        put(' ');
    while (n > 0)
        put(digits[--n]);
}

void Writer::put_decimal(long long value) {
    char digits[24];
    int n = 0;
    // Negating as unsigned keeps the lowest long long from overflowing: its magnitude, 2^63, fits.
    unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) put('-');
    while (n > 0)
        put(digits[--n]);
}

bool Writer::flush() {
    // An empty buffer makes no sink call, yet an earlier failure is still reported.
    if (pos_ != buf_.get()) drain();
    return error_ == 0;
}

bool Writer::close() {
    if (flush() && !sink_.close()) error_ = errno != 0 ? errno : EIO;
    return error_ == 0;
}

}  // namespace hz
