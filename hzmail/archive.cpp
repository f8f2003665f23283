// Archives: an mbox read message by message, one in memory at a time, and a
// Maildir copied message by message; the report lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "hzmail/mail.hpp"
#include "hzmail/scan.hpp"
#include "hzmail/text.hpp"

namespace hzmail {

namespace {

constexpr std::string_view from_line = "From ";

// Counts a message's outcome and reports it when anything was done or left.
void tally(long long number, const Outcome& outcome, std::string_view place, Totals& totals,
           hz::Writer& report) {
    ++totals.messages;
    if (outcome.changed()) ++totals.converted;
    if (outcome.errors > 0) ++totals.with_errors;
    if (!outcome.skipped.empty()) ++totals.with_skips;
    if (!outcome.changed() && outcome.skipped.empty()) return;
    report.write("hzmail: ");
    std::string line = describe(number, outcome);
    if (!place.empty()) line.insert(line.find(':'), " (" + std::string(place) + ")");
    report.write(line);
    report.put('\n');
}

// Converts one message that may hold HZ (its "From " line apart) and
// writes it.
void message(std::string_view text, long long number, const Settings& settings, hz::Writer& out,
             hz::Writer& report, Totals& totals, std::string& scratch, HzText& hz_text) {
    Outcome outcome;
    scratch.clear();
    outcome = convert_message(text, settings, scratch, hz_text);
    if (!settings.dry_run) {
        if (outcome.changed())
            out.write(scratch);
        else
            out.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    tally(number, outcome, "", totals, report);
}

}  // namespace

std::string describe(long long number, const Outcome& outcome) {
    std::string line = "message " + std::to_string(number) + " ";
    line += outcome.message_id.empty() ? "(no Message-ID)" : outcome.message_id;
    line += ":";
    if (outcome.changed()) {
        line += " converted";
        for (std::size_t i = 0; i < outcome.converted.size(); ++i)
            line += (i == 0 ? " " : ", ") + outcome.converted[i];
        line +=
            "; " + std::to_string(outcome.errors) + (outcome.errors == 1 ? " error" : " errors");
    }
    if (!outcome.skipped.empty()) {
        line += outcome.changed() ? ";" : "";
        line += " skipped";
        for (std::size_t i = 0; i < outcome.skipped.size(); ++i)
            line += (i == 0 ? " " : ", ") + outcome.skipped[i];
    }
    return line;
}

std::string describe(const Totals& totals) {
    const auto count = [](long long n, std::string_view one, std::string_view many) {
        return std::to_string(n) + std::string(n == 1 ? one : many);
    };
    return count(totals.messages, " message", " messages") + ", " +
           std::to_string(totals.converted) + " converted, " + std::to_string(totals.with_errors) +
           " with errors, " + std::to_string(totals.with_skips) + " with parts skipped";
}

// The input goes into a buffer of its own that holds it from the first
// message not yet written, with room to scan past its end. One pass finds
// where each message ends and whether it may hold HZ; the messages that
// cannot go out as they are, a run of them at a time, straight from the
// buffer; one that may is converted on its own. A message ends where a line
// "From " follows a blank line; the blank line is the mbox's, not the
// message's, and goes out as it came after it.
Totals convert_mbox(hz::Reader& in, hz::Writer& out, hz::Writer& report, const Settings& settings) {
    // Read at least this much before a scan, so that a run of messages
    // goes out in large writes.
    constexpr std::size_t chunk = 1 << 18;
    Totals totals;
    // Grown by hand: a vector would zero what the reads fill anyway.
    std::unique_ptr<unsigned char[]> buf;
    std::size_t room = 0, end = 0;
    bool at_end = false;
    const auto more = [&] {
        const std::size_t want = end + chunk;
        if (room < want + scan_slack) {
            room = std::max(2 * room, want + scan_slack);
            std::unique_ptr<unsigned char[]> grown(new unsigned char[room]);
            if (end > 0) std::memcpy(grown.get(), buf.get(), end);
            buf = std::move(grown);
        }
        while (end < want) {
            const std::size_t got = in.take(buf.get() + end, want - end);
            if (got == 0) {
                at_end = true;
                break;
            }
            end += got;
        }
        std::memset(buf.get() + end, 0, scan_slack);
    };
    const auto view = [&](std::size_t b, std::size_t e) {
        return std::string_view(reinterpret_cast<const char*>(buf.get()) + b, e - b);
    };
    std::string scratch;
    HzText hz_text(settings.path);
    more();
    if (!view(0, end).starts_with(from_line)) {
        while (!at_end)
            more();
        if (end == 0) return totals;
        if (may_hold_hz(view(0, end))) {
            message(view(0, end), 1, settings, out, report, totals, scratch, hz_text);
        } else {
            if (!settings.dry_run) out.write(buf.get(), end);
            ++totals.messages;
        }
        return totals;
    }

    std::size_t start = 0;    // the current message's "From " line
    std::size_t written = 0;  // what is before has gone out
    std::size_t scan = 0;
    bool may_hold = false;
    long long number = 0;
    const auto write_to = [&](std::size_t to) {
        if (!settings.dry_run) out.write(buf.get() + written, to - written);
        written = to;
    };
    // The message [start, e), its "From " line included.
    const auto finish = [&](std::size_t e) {
        ++number;
        if (!may_hold) {
            ++totals.messages;
            return;
        }
        write_to(start);
        const std::string_view whole = view(start, e);
        const std::size_t body = whole.find('\n') + 1;
        std::string_view text = whole.substr(body);
        const std::size_t separator = text.ends_with("\n\n") ? 1 : 0;
        text.remove_suffix(separator);
        if (!settings.dry_run) out.write(whole.substr(0, body));
        message(text, number, settings, out, report, totals, scratch, hz_text);
        if (!settings.dry_run && separator) out.put('\n');
        written = e;
    };
    while (true) {
        const std::size_t at = next_mark(buf.get(), scan, end, may_hold, settings.path);
        if (!at_end && at + mark_reach > end) {
            // The mark, or the end, may go on in what is not read yet: the
            // buffer from the current message on, and more.
            // A mark of up to three bytes may have begun just before the end.
            const std::size_t resume =
                std::max(start, std::min(at, end - std::min<std::size_t>(end, 2)));
            write_to(start);
            std::memmove(buf.get(), buf.get() + start, end - start);
            end -= start;
            scan = resume - start;
            written = 0;
            start = 0;
            more();
            continue;
        }
        if (at == end) break;
        scan = at + 1;
        if (buf[at] == '\n' && view(at, end).starts_with("\n\nFrom ")) {
            finish(at + 2);
            start = scan = at + 2;
            may_hold = false;
        } else if (!may_hold && opens_hz(buf.get(), start, at, end)) {
            may_hold = true;
        }
    }
    finish(end);
    write_to(end);
    return totals;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

bool read_file(const std::string& path, std::string& text) {
    Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    text.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_file(const std::string& path, std::string_view text) {
    Fd file{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0) return false;
    while (!text.empty()) {
        const ssize_t n = write(file.fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    const int fd = file.fd;
    file.fd = -1;
    return fsync(fd) == 0 && close(fd) == 0;
}

bool make_dir(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

Totals convert_maildir(const std::string& source, const std::string& dest, hz::Writer& report,
                       const Settings& settings, MaildirFailure& failure) {
    Totals totals;
    const auto fail = [&](std::string what) {
        failure.what = std::move(what);
        failure.error = errno;
        return totals;
    };
    if (!settings.dry_run)
        for (const char* sub : {"", "/cur", "/new", "/tmp"})
            if (!make_dir(dest + sub)) return fail("cannot make " + dest + sub);
    std::string text, converted;
    HzText hz_text(settings.path);
    long long number = 0;
    for (const char* sub : {"cur", "new"}) {
        const std::string dir = source + "/" + sub;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return fail("cannot open " + dir);
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = readdir(d))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        const int error = errno;
        closedir(d);
        errno = error;
        if (error != 0) return fail("cannot read " + dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string from = dir + "/" + name;
            if (!read_file(from, text)) return fail("cannot read " + from);
            Outcome outcome;
            converted.clear();
            if (may_hold_hz(text)) outcome = convert_message(text, settings, converted, hz_text);
            tally(++number, outcome, std::string(sub) + "/" + name, totals, report);
            if (settings.dry_run) continue;
            const std::string tmp = dest + "/tmp/" + name, to = dest + "/" + sub + "/" + name;
            if (!write_file(tmp, outcome.changed() ? converted : text))
                return fail("cannot write " + tmp);
            if (rename(tmp.c_str(), to.c_str()) != 0) return fail("cannot rename " + tmp);
        }
    }
    return totals;
}

}  // namespace hzmail
