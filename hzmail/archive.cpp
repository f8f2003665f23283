// Archives: an mbox read message by message, one in memory at a time, and a
// Maildir copied message by message; the report lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hzmail/mail.hpp"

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

// Converts one message (its "From " line apart) and writes it.
void message(std::string_view text, long long number, const Settings& settings, hz::Writer& out,
             hz::Writer& report, Totals& totals, std::string& scratch) {
    Outcome outcome;
    scratch.clear();
    if (may_hold_hz(text)) outcome = convert_message(text, settings, scratch);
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

// The input is held from the start of the message being read; a message
// ends where a line "From " follows a blank line. The blank line before it
// is the mbox's, not the message's: it goes out as it came, after the
// message.
Totals convert_mbox(hz::Reader& in, hz::Writer& out, hz::Writer& report, const Settings& settings) {
    Totals totals;
    std::string held, scratch;
    const auto more = [&] {
        if (in.available() == 0 && !in.fill()) return false;
        held.append(reinterpret_cast<const char*>(in.data()), in.available());
        in.consume(in.available());
        return true;
    };
    while (held.size() < from_line.size() && more()) {
    }
    if (!std::string_view(held).starts_with(from_line)) {
        while (more()) {
        }
        if (!held.empty()) message(held, 1, settings, out, report, totals, scratch);
        return totals;
    }
    std::size_t start = 0;  // the current message's "From " line
    std::size_t searched = 0;
    long long number = 0;
    while (true) {
        const std::size_t at = held.find("\n\nFrom ", std::max(searched, start));
        if (at == std::string::npos) {
            searched = held.size() < 6 ? 0 : held.size() - 6;
            if (start > 0 && start >= held.size() / 2) {
                held.erase(0, start);
                searched -= start;
                start = 0;
            }
            if (more()) continue;
        }
        const std::size_t end = at == std::string::npos ? held.size() : at + 2;
        const std::string_view whole = std::string_view(held).substr(start, end - start);
        const std::size_t line_end = whole.find('\n');
        const std::size_t body = line_end == std::string_view::npos ? whole.size() : line_end + 1;
        std::string_view text = whole.substr(body);
        // The mbox's blank line, which a message ending in a line end leaves.
        const std::size_t separator = text.ends_with("\n\n") ? 1 : 0;
        text.remove_suffix(separator);
        if (!settings.dry_run) out.write(whole.substr(0, body));
        message(text, ++number, settings, out, report, totals, scratch);
        if (!settings.dry_run && separator) out.put('\n');
        if (at == std::string::npos) break;
        start = end;
    }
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
            if (may_hold_hz(text)) outcome = convert_message(text, settings, converted);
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
