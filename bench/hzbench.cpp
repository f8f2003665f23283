// Throughput and memory of the three programs beside cat and tr.
//
// Makes its own deterministic inputs (mixed text, pure ASCII, pure GB 2312,
// with their HZ and zW forms), runs every command on each input in turn,
// several rounds, stdin from the file and stdout to /dev/null, and prints the
// median MB/s with the ratios to tr and cat. Then prints the peak resident
// memory of each program on a 1 MB input, the large inputs and 1 GiB single
// lines without an LF, fed through a pipe. "--keep" leaves the inputs behind;
// "--baseline DIR" runs the programs found in DIR too, in the same rounds,
// labelled "(base)", to compare two builds in one sitting. Last, the time
// per small file ("--files N" of them, 2,000 by default), where start-up is
// all: each program beside cat.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "simd/kernels.hpp"
#include "stream/stream.hpp"
#include "tildepack/encode.hpp"
#include "utf8/to_gb.hpp"

namespace {

enum class Kind { mixed, ascii, gb, zh };
enum class Form { gb8, zw, utf8 };  // 8-bit GB 2312 text, zW lines, or UTF-8 (zh)

// Real Chinese text in UTF-8: the sources of the zh_CN man pages when the
// system has them (HZBENCH_CORPUS names another directory), gathered once
// into a file that is read in pieces, so that the benchmark's own memory,
// which a program started from it inherits until exec, stays small.
std::string corpus_path;

bool have_corpus() {
    static const bool have = [] {
        const char* dir = std::getenv("HZBENCH_CORPUS");
        std::string command = std::string("find ") + (dir ? dir : "/usr/share/man/zh_CN") +
                              " -name '*.gz' -type f 2>/dev/null | sort | xargs -r zcat > '" +
                              corpus_path + "' 2>/dev/null";
        struct stat st {};
        return std::system(command.c_str()) == 0 && stat(corpus_path.c_str(), &st) == 0 &&
               st.st_size > 0;
    }();
    return have;
}

// The corpus, over and over.
class CorpusSource final : public hz::Source {
  public:
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
        for (;;) {
            if (fd_ < 0 && (fd_ = open(corpus_path.c_str(), O_RDONLY)) < 0) return -1;
            ssize_t got = ::read(fd_, buf, n);
            if (got != 0) return got;
            close(fd_);
            fd_ = -1;
        }
    }
    ~CorpusSource() override {
        if (fd_ >= 0) close(fd_);
    }

  private:
    int fd_ = -1;
};

// Generated text, line by line, until `total` bytes.
class TextSource final : public hz::Source {
  public:
    TextSource(Kind kind, Form form, std::uint64_t total, bool single_line)
        : kind_(kind), form_(form), left_(total), single_line_(single_line) {}

    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
        std::size_t done = 0;
        while (done < n && left_ > 0) {
            if (at_ == line_.size()) {
                if (kind_ == Kind::zh) {
                    line_.resize(65536);
                    std::ptrdiff_t got =
                        corpus_.read(reinterpret_cast<unsigned char*>(line_.data()), line_.size());
                    line_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                    if (line_.empty()) return -1;
                    if (line_.size() > left_) {
                        // The text ends at a line end, not inside a character.
                        std::size_t lf = line_.rfind('\n', static_cast<std::size_t>(left_) - 1);
                        line_.resize(lf == std::string::npos ? 0 : lf + 1);
                        left_ = line_.size();
                        if (left_ == 0) break;
                    }
                } else {
                    next_line();
                }
                at_ = 0;
            }
            std::size_t take = std::min<std::uint64_t>({n - done, line_.size() - at_, left_});
            std::memcpy(buf + done, line_.data() + at_, take);
            done += take;
            at_ += take;
            left_ -= take;
        }
        return static_cast<std::ptrdiff_t>(done);
    }

  private:
    std::uint64_t random() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    int below(int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); }

    // A level-1 hanzi; in zW form with bit 7 cleared.
    void character() {
        int strip = form_ == Form::zw ? 0x80 : 0;
        line_ += static_cast<char>(0xB0 + below(40) - strip);
        line_ += static_cast<char>(0xA1 + below(94) - strip);
    }
    void word() {
        for (int i = 0, n = 1 + below(9); i < n; ++i)
            line_ += static_cast<char>('a' + below(26));
        line_ += ",. ;:"[below(10) < 7 ? 2 : below(5)];
    }

    void next_line() {
        line_.clear();
        const char* end = single_line_ ? "" : "\n";
        if (kind_ == Kind::ascii) {
            while (line_.size() < 70)
                word();
        } else if (kind_ == Kind::gb) {
            if (form_ == Form::zw && (!single_line_ || !started_)) line_ += "zW";
            for (int i = 0; i < 36; ++i)
                character();
        } else if (form_ == Form::gb8) {
            int target = 40 + below(40);
            while (static_cast<int>(line_.size()) < target) {
                if (below(100) < 23) {
                    for (int i = 0, n = 1 + below(8); i < n; ++i)
                        character();
                } else if (below(40) == 0) {
                    line_ += "~ ";
                } else {
                    word();
                }
            }
        } else if (below(5) < 3) {  // a plain line of a zW file
            while (line_.size() < 60)
                below(40) == 0 ? void(line_ += "~ ") : word();
        } else {  // a zW line with in-line marks
            line_ += "zW";
            for (int i = 0, n = 3 + below(6); i < n; ++i) {
                for (int k = 0, m = 1 + below(8); k < m; ++k)
                    character();
                if (below(3) == 0)
                    line_ += "# ";
                else if (below(2) == 0)
                    line_ += ' ', line_ += static_cast<char>('a' + below(26));
            }
            if (below(2) == 0) line_ += '#';
        }
        started_ = true;
        line_ += end;
    }

    Kind kind_;
    Form form_;
    std::uint64_t left_;
    bool single_line_;
    bool started_ = false;
    std::string line_;
    std::size_t at_ = 0;
    CorpusSource corpus_;
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

// 8-bit GB 2312 text as zW, every line a zW line: its characters in 7 bits,
// its ASCII bytes as " X" and its spaces as "# ".
class ZwSource final : public hz::Source {
  public:
    explicit ZwSource(hz::Source& gb) : in_(gb) {}
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            if (at_ == pending_.size()) {
                pending_.clear();
                at_ = 0;
                int c = in_.get();
                if (c == hz::end_of_input) break;
                if (line_start_) pending_ += "zW";
                line_start_ = c == '\n';
                if (c == '\n') {
                    pending_ += '\n';
                } else if (c >= 0x80) {
                    int c2 = in_.get();
                    pending_ += static_cast<char>(c & 0x7F);
                    pending_ += static_cast<char>(c2 == hz::end_of_input ? 0x21 : c2 & 0x7F);
                } else if (c == ' ') {
                    pending_ += "# ";
                } else {
                    pending_ += ' ';
                    pending_ += static_cast<char>(c);
                }
            }
            std::size_t take = std::min(n - done, pending_.size() - at_);
            std::memcpy(buf + done, pending_.data() + at_, take);
            done += take;
            at_ += take;
        }
        return static_cast<std::ptrdiff_t>(done);
    }

  private:
    hz::Reader in_;
    std::string pending_;
    std::size_t at_ = 0;
    bool line_start_ = true;
};

// Writes the source to `fd`, or its HZ form when `encode`; UTF-8 text
// `from_utf8` goes through GB 2312 first, and into zW with `zw`.
void pour(hz::Source& text, int fd, bool encode, bool from_utf8, bool zw = false) {
    hz::utf8::ToGbSource gb(text);
    ZwSource zw_form(gb);
    hz::Source& source = zw          ? static_cast<hz::Source&>(zw_form)
                         : from_utf8 ? static_cast<hz::Source&>(gb)
                                     : text;
    hz::FdSink sink(fd);
    hz::Reader in(source);
    hz::Writer out(sink);
    if (encode) {
        tildepack::encode_hz(in, out, {});
    } else {
        for (bool more = in.fill(); more; more = in.fill()) {
            out.write(in.data(), in.available());
            in.consume(in.available());
        }
    }
    if (!out.flush() || in.failed()) fail("hzbench: writing an input");
}

struct Input {
    std::string name;
    Kind kind;
    Form form;
    bool hz;
    bool gb18030 = false;      // the UTF-8 text in GB 18030, by iconv
    bool single_line = false;  // the text as one line: no LF at all
};

void make_file(const std::string& path, const Input& input, std::uint64_t bytes) {
    if (input.gb18030) {
        Input utf8 = input;
        utf8.gb18030 = false;
        make_file(path + ".utf8", utf8, bytes);
        std::string command = "iconv -f UTF-8 -t GB18030 < '" + path + ".utf8' > '" + path + "'";
        int status = std::system(command.c_str());
        unlink((path + ".utf8").c_str());
        if (status != 0) fail("hzbench: " + command);
        return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail(path);
    TextSource source(input.kind, input.form, bytes, input.single_line);
    // Real text is UTF-8, taken to GB 2312 for its other forms.
    const bool zh = input.kind == Kind::zh;
    pour(source, fd, input.hz, zh && (input.hz || input.form != Form::utf8),
         zh && input.form == Form::zw);
    close(fd);
}

struct Outcome {
    double seconds;
    long max_rss_kib;
};

struct Command {
    std::string label;
    std::vector<std::string> argv;
    std::string kernel = {};  // HZ_KERNEL for the run, or empty for the program's own choice
};

void exec_command(const Command& command) {
    if (!command.kernel.empty()) setenv("HZ_KERNEL", command.kernel.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : command.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Runs `command` with stdin from `in_fd` and stdout to /dev/null, or with
// `piped` into a pipe that a cat empties into /dev/null.
Outcome run(const Command& command, int in_fd, bool piped = false) {
    int fds[2] = {-1, -1};
    if (piped && pipe(fds) != 0) fail("pipe");
    auto start = std::chrono::steady_clock::now();
    pid_t reader = -1;
    if (piped) {
        reader = fork();
        if (reader == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(fds[0], 0);
            dup2(null, 1);
            close(fds[0]);
            close(fds[1]);
            exec_command({"cat", {"cat"}, ""});
        }
    }
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(in_fd, 0);
        dup2(piped ? fds[1] : null, 1);
        dup2(null, 2);  // a count of what was not GB 2312 is no failure here
        if (piped) {
            close(fds[0]);
            close(fds[1]);
        }
        exec_command(command);
    }
    if (piped) {
        close(fds[0]);
        close(fds[1]);
    }
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (piped) waitpid(reader, nullptr, 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Real text may hold characters outside GB 2312: status 3 is a
    // completed conversion too, and status 1 of iconv, which says so.
    const bool iconv = command.argv[0] == "iconv";
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3 &&
                               !(iconv && WEXITSTATUS(status) == 1)))
        fail("hzbench: " + command.argv[0] + " failed");
    return {seconds, usage.ru_maxrss};
}

Outcome run_file(const Command& command, const std::string& path, bool piped = false) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) fail(path);
    Outcome outcome = run(command, fd, piped);
    close(fd);
    return outcome;
}

// Runs `command` on a generated stream fed through a pipe, never stored.
Outcome run_piped(const Command& command, const Input& input, std::uint64_t bytes) {
    int fds[2];
    if (pipe(fds) != 0) fail("pipe");
    pid_t feeder = fork();
    if (feeder == 0) {
        close(fds[0]);
        TextSource source(input.kind, input.form, bytes, true);
        pour(source, fds[1], input.hz, input.hz && input.form == Form::utf8);
        _exit(0);
    }
    close(fds[1]);
    Outcome outcome = run(command, fds[0]);
    close(fds[0]);
    waitpid(feeder, nullptr, 0);
    return outcome;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Cuts `input`'s text into files of about `bytes` bytes each, at line ends,
// in `dir`; returns their paths.
std::vector<std::string> small_files(const Input& input, const std::string& dir, int count,
                                     std::size_t bytes) {
    std::string whole = dir + "/whole";
    make_file(whole, input, static_cast<std::uint64_t>(count) * bytes * 2);
    std::ifstream in(whole, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(whole.c_str());
    std::vector<std::string> paths;
    for (std::size_t at = 0; static_cast<int>(paths.size()) < count && at < text.size();) {
        std::size_t end = text.rfind('\n', at + bytes);
        end = end == std::string::npos || end < at ? at + bytes : end + 1;
        paths.push_back(dir + "/" + std::to_string(paths.size()));
        std::ofstream(paths.back(), std::ios::binary) << text.substr(at, end - at);
        at = end;
    }
    return paths;
}

// Start-up, as in a loop over an archive of short mails: each command runs
// once per small file, one file after the other, no shell between; the time
// per file beside cat's on the same files in the same round.
void small_file_table(const std::vector<std::pair<Input, Command>>& programs,
                      const std::string& baseline, const std::string& dir, int count, int rounds) {
    const std::size_t bytes = 2048;
    std::printf("\nper small file: %d files of about %zu bytes, each command once per file\n",
                count, bytes);
    std::printf("%-30s %9s %7s\n", "program", "ms/file", "vs cat");
    for (const auto& [input, program] : programs) {
        std::string files_dir = dir + "/small." + input.name;
        if (mkdir(files_dir.c_str(), 0755) != 0) fail(files_dir);
        const std::vector<std::string> files = small_files(input, files_dir, count, bytes);
        std::vector<Command> commands = {{"cat", {"cat"}, ""}, program};
        if (!baseline.empty()) {
            Command base = program;
            base.argv[0] = baseline + base.argv[0].substr(base.argv[0].rfind('/'));
            base.label += " (base)";
            commands.push_back(base);
        }
        std::vector<std::vector<double>> times(commands.size());
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t i = 0; i < commands.size(); ++i) {
                auto start = std::chrono::steady_clock::now();
                for (const std::string& file : files)
                    run_file(commands[i], file);
                times[i].push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count());
            }
        }
        const double cat = median(times[0]);
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const double seconds = median(times[i]);
            std::printf("%-30s %9.3f %7.2f\n",
                        (commands[i].label + " (" + input.name + ")").c_str(),
                        seconds * 1000 / static_cast<double>(files.size()), seconds / cat);
        }
        for (const std::string& file : files)
            unlink(file.c_str());
        rmdir(files_dir.c_str());
    }
}

std::string cpu_model() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t megabytes = 200;
    int rounds = 5;
    bool huge = true;
    bool keep = false;
    bool piped = false;
    int files = 2000;      // small files for the start-up table; 0 leaves it out
    std::string baseline;  // a directory with other builds of the programs, run beside these
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--no-huge")
            huge = false;
        else if (arg == "--keep")
            keep = true;
        else if (arg == "--pipe")
            piped = true;
        else if (arg == "--files" && i + 1 < argc)
            files = std::atoi(argv[++i]);
        else if (arg == "--baseline" && i + 1 < argc)
            baseline = argv[++i];
        else if (arg[0] != '-')
            megabytes = std::strtoull(arg.c_str(), nullptr, 10);
        else {
            std::fprintf(stderr,
                         "usage: hzbench [size-in-MB] [--runs N] [--pipe] [--no-huge] [--files N] "
                         "[--keep] [--baseline DIR]\n");
            return 1;
        }
    }
    dir += "/hzbench." + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) fail(dir);
    corpus_path = dir + "/zh.corpus";

    // Each program with each kernel this processor runs.
    std::vector<std::string> kernels;
    for (std::size_t k = 0; k < hz::simd::kernels.size(); ++k)
        if (hz::simd::supported(k)) kernels.emplace_back(hz::simd::kernels[k].name);
    auto programs = [&](std::vector<Command> list) {
        std::vector<Command> all;
        for (const Command& c : list) {
            if (c.argv[0].find('/') == std::string::npos) {  // iconv
                all.push_back(c);
                continue;
            }
            for (const std::string& kernel : kernels) {
                Command run = c;
                run.kernel = kernel;
                run.label += " [" + kernel + "]";
                all.push_back(run);
            }
        }
        return all;
    };
    const std::string tp = TILDEPACK, tu = TILDEUNPACK, lp = LINEPACK;
    const auto encoders = programs(
        {{"tildepack", {tp}}, {"tildepack -t", {tp, "-t"}}, {"tildepack -t20", {tp, "-t20"}}});
    const auto decoders = programs(
        {{"tildeunpack", {tu}}, {"tildeunpack -v", {tu, "-v"}}, {"tildeunpack -8", {tu, "-8"}}});
    const auto converters = programs({{"linepack", {lp}}});
    auto utf8_encoders =
        programs({{"tildepack -u", {tp, "-u"}},
                  {"tildepack -u -t", {tp, "-u", "-t"}},
                  {"iconv -t GB18030", {"iconv", "-f", "UTF-8", "-t", "GB18030"}}});
    auto utf8_decoders = programs({{"tildeunpack -u", {tu, "-u"}}});
    auto gb_decoders = decoders;
    gb_decoders.insert(gb_decoders.end(), utf8_decoders.begin(), utf8_decoders.end());
#ifdef HZ_GCONV_BUILD_DIR
    // The iconv module of this build, and ICU's HZ converter when uconv is
    // installed; -c as what has no GB 2312 form must not stop the run.
    const std::string gconv = std::string("GCONV_PATH=") + HZ_GCONV_BUILD_DIR;
    utf8_encoders.push_back(
        {"iconv -t HZ-GB-2312", {"env", gconv, "iconv", "-c", "-f", "UTF-8", "-t", "HZ-GB-2312"}});
    utf8_decoders.push_back(
        {"iconv -f HZ-GB-2312", {"env", gconv, "iconv", "-f", "HZ-GB-2312", "-t", "UTF-8"}});
#endif
    // What any glibc conversion of the text costs through iconv(1): its
    // built-in steps alone (HZ is ASCII bytes to ISO-8859-1).
    utf8_encoders.push_back(
        {"iconv -t WCHAR_T (floor)", {"iconv", "-f", "UTF-8", "-t", "WCHAR_T"}});
    utf8_decoders.push_back(
        {"iconv -f ISO-8859-1 (floor)", {"iconv", "-f", "ISO-8859-1", "-t", "UTF-8"}});
    if (std::system("command -v uconv >/dev/null 2>&1") == 0) {
        utf8_encoders.push_back({"uconv -t HZ", {"uconv", "-c", "-f", "UTF-8", "-t", "HZ"}});
        utf8_decoders.push_back({"uconv -f HZ", {"uconv", "-f", "HZ", "-t", "UTF-8"}});
    }
    auto both = decoders;
    both.insert(both.end(), utf8_decoders.begin(), utf8_decoders.end());
    const auto gb18030_decoders =
        programs({{"iconv -f GB18030", {"iconv", "-f", "GB18030", "-t", "UTF-8"}}});
    const std::vector<Command> references = {{"cat", {"cat"}, ""},
                                             {"tr", {"tr", "\\200-\\377", "\\000-\\177"}, ""}};
    struct Set {
        Input input;
        const std::vector<Command>* programs;
    };
    const Set sets[] = {
        {{"mixed.gb", Kind::mixed, Form::gb8, false}, &encoders},
        {{"mixed.hz", Kind::mixed, Form::gb8, true}, &decoders},
        {{"mixed.zw", Kind::mixed, Form::zw, false}, &converters},
        {{"ascii.txt", Kind::ascii, Form::gb8, false}, &encoders},
        {{"ascii.hz", Kind::ascii, Form::gb8, true}, &decoders},
        {{"ascii.zw", Kind::ascii, Form::zw, false}, &converters},
        {{"gb.txt", Kind::gb, Form::gb8, false}, &encoders},
        {{"gb.hz", Kind::gb, Form::gb8, true}, &gb_decoders},
        {{"gb.zw", Kind::gb, Form::zw, false}, &converters},
        {{"line.gb", Kind::mixed, Form::gb8, false, false, true}, &encoders},
        {{"line.hz", Kind::mixed, Form::gb8, true, false, true}, &decoders},
        {{"line.zw", Kind::mixed, Form::zw, false, false, true}, &converters},
        {{"zh.gb", Kind::zh, Form::gb8, false}, &encoders},
        {{"zh.hz", Kind::zh, Form::utf8, true}, &both},
        {{"zh.zw", Kind::zh, Form::zw, false}, &converters},
        {{"zh.utf8", Kind::zh, Form::utf8, false}, &utf8_encoders},
        {{"zh.gb18030", Kind::zh, Form::utf8, false, true}, &gb18030_decoders},
    };

    std::printf("hzbench: %llu MB inputs, %d rounds, medians; %s, %ld cores%s\n\n",
                static_cast<unsigned long long>(megabytes), rounds, cpu_model().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), piped ? "; also into a pipe" : "");
    std::printf("%-10s %-30s %9s %7s %7s %7s\n", "input", "program", "MB/s", "s", "vs tr",
                "vs cat");

    std::map<std::string, std::map<std::string, long>> rss;  // program -> column -> KiB
    for (const Set& set : sets) {
        if (megabytes == 0) break;  // the start-up table alone
        if (set.input.kind == Kind::zh && !have_corpus()) {
            std::printf("%-10s (no corpus: install manpages-zh or set HZBENCH_CORPUS)\n",
                        set.input.name.c_str());
            continue;
        }
        std::string path = dir + "/" + set.input.name;
        make_file(path, set.input, megabytes * 1000000);
        std::string small = path + ".small";
        make_file(small, set.input, 1000000);
        std::uint64_t size = 0;
        {
            std::ifstream f(path, std::ios::binary | std::ios::ate);
            size = static_cast<std::uint64_t>(f.tellg());
        }
        std::vector<Command> commands = references;
        commands.insert(commands.end(), set.programs->begin(), set.programs->end());
        if (!baseline.empty()) {
            for (const Command& original : *set.programs) {
                // The baseline's programs with the kernel they choose; iconv
                // (no kernel) has no baseline.
                if (original.kernel != kernels.back()) continue;
                Command c = original;
                std::string& program = c.argv[0];
                program = baseline + program.substr(program.rfind('/'));
                c.kernel.clear();
                c.label = c.label.substr(0, c.label.find(" [")) + " (base)";
                commands.push_back(c);
            }
        }
        // Alternating: each round runs every command once, to /dev/null and
        // then, with --pipe, into a pipe.
        std::vector<int> modes = {0};
        if (piped) modes.push_back(1);
        std::vector<std::vector<std::vector<double>>> times(
            modes.size(), std::vector<std::vector<double>>(commands.size()));
        run_file(references[0], path);  // warm the page cache
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t m = 0; m < modes.size(); ++m) {
                for (std::size_t i = 0; i < commands.size(); ++i) {
                    Outcome o = run_file(commands[i], path, modes[m] == 1);
                    times[m][i].push_back(o.seconds);
                    if (i >= references.size() && modes[m] == 0) {
                        long& peak = rss[commands[i].label]["large"];
                        peak = std::max(peak, o.max_rss_kib);
                    }
                }
            }
        }
        for (std::size_t m = 0; m < modes.size(); ++m) {
            double tr_speed = size / 1e6 / median(times[m][1]);
            double cat_speed = size / 1e6 / median(times[m][0]);
            for (std::size_t i = 0; i < commands.size(); ++i) {
                double seconds = median(times[m][i]);
                double speed = size / 1e6 / seconds;
                std::string label = commands[i].label + (modes[m] == 1 ? " | cat" : "");
                std::printf("%-10s %-30s %9.0f %7.3f %7.2f %7.2f\n", set.input.name.c_str(),
                            label.c_str(), speed, seconds, speed / tr_speed, speed / cat_speed);
            }
        }
        for (std::size_t i = references.size(); i < commands.size(); ++i) {
            long& peak = rss[commands[i].label]["small"];
            peak = std::max(peak, run_file(commands[i], small).max_rss_kib);
        }
        if (!keep) {
            unlink(path.c_str());
            unlink(small.c_str());
        }
    }

    if (huge) {
        const std::uint64_t gib = 1ULL << 30;
        const std::vector<Command> one_each[] = {{encoders.back()},
                                                 {decoders.back()},
                                                 {converters.back()},
                                                 {utf8_encoders.front()},
                                                 {utf8_decoders.front()}};
        const Set lines[] = {
            {{"ascii line", Kind::ascii, Form::gb8, false}, &one_each[0]},
            {{"gb line", Kind::gb, Form::gb8, false}, &one_each[0]},
            {{"ascii line", Kind::ascii, Form::gb8, true}, &one_each[1]},
            {{"gb line", Kind::gb, Form::gb8, true}, &one_each[1]},
            {{"ascii line", Kind::ascii, Form::zw, false}, &one_each[2]},
            {{"gb line", Kind::gb, Form::zw, false}, &one_each[2]},
            {{"zh", Kind::zh, Form::utf8, false}, &one_each[3]},
            {{"zh", Kind::zh, Form::utf8, true}, &one_each[4]},
        };
        for (const Set& set : lines)
            for (const Command& c : *set.programs)
                if (set.input.kind != Kind::zh || have_corpus())
                    rss[c.label][set.input.name] = run_piped(c, set.input, gib).max_rss_kib;
    }
    if (files > 0)
        small_file_table({{sets[0].input, {"tildepack", {tp}}},
                          {sets[1].input, {"tildeunpack", {tu}}},
                          {sets[2].input, {"linepack", {lp}}}},
                         baseline, dir, files, rounds);
    unlink(corpus_path.c_str());
    if (keep)
        std::printf("\ninputs kept in %s\n", dir.c_str());
    else
        rmdir(dir.c_str());

    std::printf("\npeak resident memory, KiB\n%-30s %9s %9s %12s %12s %12s\n", "program", "1 MB",
                (std::to_string(megabytes) + " MB").c_str(), "1 GiB ASCII", "1 GiB GB", "1 GiB zh");
    for (const auto& entry : rss) {
        const std::string& program = entry.first;
        const auto& columns = entry.second;
        auto cell = [&](const char* key) {
            auto it = columns.find(key);
            return it == columns.end() ? std::string("-") : std::to_string(it->second);
        };
        std::printf("%-30s %9s %9s %12s %12s %12s\n", program.c_str(), cell("small").c_str(),
                    cell("large").c_str(), cell("ascii line").c_str(), cell("gb line").c_str(),
                    cell("zh").c_str());
    }
    return 0;
}
