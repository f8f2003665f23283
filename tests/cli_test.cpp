// The programs as a user runs them: exact stdout, stderr and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace {

// What one finished run left behind. The two texts are raw bytes and may hold values above 0x7F.
struct Result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal
};

enum class Stderr {
    capture,
    full,  // /dev/full
};

enum class Stdout {
    capture,
    full,          // /dev/full
    closed,        // no stdout at all
    quitting_pipe  // a pipe whose reader quits after one byte
};

// How run() sets up the three standard streams and the environment of one program. The defaults
// give stdin from a file holding `input` and capture both outputs. `input` stays the first member
// because callers write Launch{text}.
struct Launch {
    std::string input;
    // Ignored when `trickle` is set, since the pipe is chosen first. `input` is still written to
    // its temporary file, but the program does not get to see it.
    const char* stdin_path = nullptr;  // read stdin from this path instead
    Stdout stdout_to = Stdout::capture;
    bool trickle = false;  // stdin a pipe fed one byte at a time
    Stderr stderr_to = Stderr::capture;
    // Null leaves the variable as the test process has it; an empty string sets it to empty, which
    // is a different case.
    const char* kernel = nullptr;  // HZ_KERNEL for the program
};

Launch stdin_from(const char* path) {
    Launch launch;
    launch.stdin_path = path;
    return launch;
}

Launch stdout_to(Stdout where, std::string input) {
    Launch launch{std::move(input)};
    launch.stdout_to = where;
    return launch;
}

// The process id keeps test processes that run side by side apart. Within one process the same tag
// gives the same path, so run() reuses its three files from call to call and two runs must not
// overlap.
std::string temp_path(const char* tag) {
    return (testing::TempDir() + "/cli_") + tag + "_" + std::to_string(getpid());
}

// A file that cannot be opened gives an empty string, not an error, so a caller that needs content
// has to check for it.
std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs `program` in this process, with argv[0] set to `name`.
[[noreturn]] void exec(const char* program, const char* name, std::vector<std::string> args) {
    // Drops the pipe ends inherited through fork. A kept copy of the write end of stdin's pipe
    // would stop the program from ever seeing end of input, and a kept read end of stdout's pipe
    // would stop SIGPIPE from coming. Descriptors 0 to 2 are already in place by now.
    for (int fd = 3; fd < 64; ++fd)
        close(fd);
    // The pointers refer into `args`, which lives until execv replaces the process image. execv
    // needs the null pointer at the end of the list.
    std::vector<char*> argv{const_cast<char*>(name)};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test runner, which would otherwise run or be flushed twice. 127 is the status a shell
    // gives for a command it cannot start.
    _exit(127);
}

// Runs `program` with argv[0] set to `name`.
Result run(const char* program, const char* name, std::vector<std::string> args,
           const Launch& launch) {
    std::string in_path = temp_path("in"), out_path = temp_path("out"), err_path = temp_path("err");
    // The temporary stream closes at the end of this statement, so the input is in the file before
    // the child opens it.
    std::ofstream(in_path, std::ios::binary) << launch.input;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (launch.trickle && pipe(in_pipe) != 0) ADD_FAILURE() << "pipe";
    if (launch.stdout_to == Stdout::quitting_pipe && pipe(out_pipe) != 0) ADD_FAILURE() << "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        // A trickled pipe takes precedence over a path, and a path over the file made from
        // `input`.
        int in = launch.trickle
                     ? in_pipe[0]
                     : open(launch.stdin_path ? launch.stdin_path : in_path.c_str(), O_RDONLY);
        int err = open(launch.stderr_to == Stderr::full ? "/dev/full" : err_path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(err, 2);
        if (launch.stdout_to == Stdout::closed) {
            // Must come after both opens above: open() returns the lowest free number, so with
            // descriptor 1 already closed one of those files would land there and the program
            // would have a stdout after all.
            close(1);
        } else if (launch.stdout_to == Stdout::quitting_pipe) {
            dup2(out_pipe[1], 1);
        } else {
            int out = open(launch.stdout_to == Stdout::full ? "/dev/full" : out_path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
        }
        // An ignored signal stays ignored through fork and exec, and the runner may have ignored
        // SIGPIPE in an earlier trickled run. Without this reset a reader that quits would give
        // the program a write error instead of the signal.
        signal(SIGPIPE, SIG_DFL);
        // Set after the fork, so the variable does not leak into later runs.
        if (launch.kernel != nullptr) setenv("HZ_KERNEL", launch.kernel, 1);
        exec(program, name, std::move(args));
    }
    if (launch.trickle) {
        // A program that ends early must fail the test, not kill the runner.
        signal(SIGPIPE, SIG_IGN);
        // With the runner's own read end gone, a write after the program has ended fails with
        // EPIPE, and the loop stops there.
        close(in_pipe[0]);
        for (char b : launch.input) {
            if (write(in_pipe[1], &b, 1) != 1) break;
            // The short pause gives the program time to read the byte before the next one comes,
            // so that many of its reads return a single byte.
            usleep(50);
        }
        // Gives the program its end of input; waitpid() below would otherwise wait for a program
        // that is still waiting to read.
        close(in_pipe[1]);
    }
    if (launch.stdout_to == Stdout::quitting_pipe) {
        // While the runner holds a write end, the read below would wait forever on a program that
        // ends without output.
        close(out_pipe[1]);
        char first;
        if (read(out_pipe[0], &first, 1) != 1) ADD_FAILURE() << "no output before the reader quit";
        // This was the last read end, so the program's next write to the pipe raises SIGPIPE.
        close(out_pipe[0]);
    }
    int status = 0;
    // The output files are complete only once the program has ended, so they are read after this.
    // The program cannot block on them in the meantime, since captured output goes to files and
    // not to pipes.
    waitpid(pid, &status, 0);
    // `out` stays empty unless stdout was captured. A program ended by SIGPIPE, signal 13, gets
    // status 128 + 13 = 141, which cannot be mistaken for the small statuses the programs return
    // themselves.
    Result result{launch.stdout_to == Stdout::capture ? slurp(out_path) : "", slurp(err_path),
                  WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

// One row of a table for check(): a label for failure messages, the arguments after argv[0], the
// text on stdin, then the exact stdout, stderr and status expected. The rows are filled by
// position, so the order of the members matters.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
};

// A refused command line must read nothing: its cases get a directory on
// stdin, which would end a conversion with status 2.
void check(const char* program, const char* argv0, const std::vector<Case>& cases) {
    // Each case is a fresh process, and a failed expectation does not stop the ones after it. The
    // output is compared in the form hztest::hex gives it, since it may hold bytes that do not
    // print.
    for (const Case& c : cases) {
        Launch launch{c.input};
        if (c.status == 1) launch.stdin_path = "/";
        Result got = run(program, argv0, c.args, launch);
        EXPECT_EQ(hztest::hex(got.out), hztest::hex(c.out)) << c.name << ": stdout";
        EXPECT_EQ(got.err, c.err) << c.name << ": stderr";
        EXPECT_EQ(got.status, c.status) << c.name << ": status";
    }
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Compared whole. The program name in it matches only because the tests that use it pass
// "tildepack" as argv[0].
const std::string tildepack_usage =
    "usage: tildepack [-n] [-t[maximum-line-length]] [-u] < foo > foo.hz\n";
// Longer than the default limit of 77, so a single line shows where folding happens.
const std::string hundred = repeat('a', 100);

// The fold limit counts the closing tilde but not the newline: at 77, the hundred letters give 76
// letters and "~", then the other 24. At 40 they give 39, 39 and 22. A number below 7 is no limit:
// -t5 alone means 77, and after -t60 it leaves 60 in force, as a bare -t does. Text after the
// digits is ignored, but a value with no number at all, as in -tx, is refused.
TEST(TildepackCli, Options) {
    check(
        TILDEPACK, "tildepack",
        {
            {"no arguments", {}, "a\rb\xB0\xA1\n" + hundred, "a\rb~{\x30\x21~}\n" + hundred, "", 0},
            {"-t alone folds at 77",
             {"-t"},
             hundred,
             repeat('a', 76) + "~\n" + repeat('a', 24),
             "",
             0},
            {"-t60 -t folds at 60",
             {"-t60", "-t"},
             hundred,
             repeat('a', 59) + "~\n" + repeat('a', 41),
             "",
             0},
            {"-t60 -t5 folds at 60",
             {"-t60", "-t5"},
             hundred,
             repeat('a', 59) + "~\n" + repeat('a', 41),
             "",
             0},
            {"-t60 -t90 folds at 90",
             {"-t60", "-t90"},
             hundred,
             repeat('a', 89) + "~\n" + repeat('a', 11),
             "",
             0},
            {"-t5 folds at 77", {"-t5"}, hundred, repeat('a', 76) + "~\n" + repeat('a', 24), "", 0},
            {"-t-60 folds at 77",
             {"-t-60"},
             hundred,
             repeat('a', 76) + "~\n" + repeat('a', 24),
             "",
             0},
            {"-t7 folds at 7", {"-t7"}, "abcdefgh", "abcdef~\ngh", "", 0},
            {"-t80x folds at 80",
             {"-t80x"},
             hundred,
             repeat('a', 79) + "~\n" + repeat('a', 21),
             "",
             0},
            {"-t with space and sign",
             {"-t +40"},
             hundred,
             repeat('a', 39) + "~\n" + repeat('a', 39) + "~\n" + repeat('a', 22),
             "",
             0},
            {"-t with a huge number never folds", {"-t99999999999999"}, hundred, hundred, "", 0},
            {"-n", {"-n"}, "a\rb", "a\nb", "", 0},
            {"-nx acts as -n", {"-nx"}, "a\rb", "a\nb", "", 0},
            {"-n -t10", {"-n", "-t10"}, "aaaaaaaa\raaaa", "aaaaaaaa\naaaa", "", 0},
            {"-u: UTF-8 in", {"-u"}, "A\xE5\x95\x8A\n", "A~{0!~}\n", "", 0},
            {"-u skips a byte order mark", {"-u"}, "\xEF\xBB\xBF~", "~~", "", 0},
            {"-u: what has no GB 2312 form, counted",
             {"-u"},
             "a\n\xE5\x95\x8A\xF0\x9F\x98\x80\xC0!",
             "a\n~{0!!u!u~}!",
             "tildepack: 2 characters not in GB 2312 or not valid UTF-8 were written as white "
             "squares; the first at line 2, column 2\n",
             3},
            {"-ut is refused, not read as -u", {"-ut"}, "", "", tildepack_usage, 1},
            {"-uu", {"-uu"}, "", "", tildepack_usage, 1},
            {"pairs outside GB 2312, counted",
             {},
             "\xB0\xA1\xB0"
             "A",
             "~{0!0\xC1~}",
             "tildepack: 1 byte pair of the input is not a GB 2312 character; if the input is "
             "UTF-8, tildepack -u reads it\n",
             3},
            {"-tx", {"-tx"}, "", "", tildepack_usage, 1},
            {"-U", {"-U"}, "", "", tildepack_usage, 1},
            {"-t and a space only", {"-t "}, "", "", tildepack_usage, 1},
            {"word without -", {"t60"}, "", "", tildepack_usage, 1},
            {"-", {"-"}, "", "", tildepack_usage, 1},
            {"-v", {"-v"}, "", "", tildepack_usage, 1},
            {"-N", {"-N"}, "", "", tildepack_usage, 1},
            {"-T", {"-T"}, "", "", tildepack_usage, 1},
            {"bad option after good ones", {"-n", {"-t60"}, "-x"}, "", "", tildepack_usage, 1},
        });
}

TEST(TildepackCli, UsageNamesTheProgramAsCalled) {
    // argv[0] is a path that differs from the file really run, which shows that the usage line
    // repeats the name it was given. The empty braces are a default Launch, so stdin is an empty
    // file.
    Result got = run(TILDEPACK, "/opt/bin/tp", {"-x"}, {});
    EXPECT_EQ(got.err, "usage: /opt/bin/tp [-n] [-t[maximum-line-length]] [-u] < foo > foo.hz\n");
    EXPECT_EQ(got.status, 1);
}

// Goes to stderr whole when an argument is refused. The space at the end of the first -t line is
// part of the expected text. The help test cuts this string at "usage:", so that word must not
// occur earlier in it.
const std::string tildeunpack_usage =
    "This is tildeunpack 2.0 (July 7, 1992). It turns HZ text back into GB 2312.\n"
    "\n"
    "usage: tildeunpack [-n] [-v] [-e] [-8] [-u]\n"
    "-n: convert <LF> to <CR> (from UNIX to Macintosh format)\n"
    "-v: verbose mode to report detected errors\n"
    "-e: set error reporting channel to stderr instead of stdout\n"
    "-8: parse all 8 bits of a character\n"
    "-t: ignore line continuation markers (for terminals \n"
    "    with limited line size and wrap-around capability)\n"
    "-u: write the text in UTF-8 instead of GB 2312\n";

TEST(TildeunpackCli, Options) {
    // The singular form, for a count of one; the case with three bytes spells out the plural.
    const std::string high_bit_byte =
        "tildeunpack: 1 byte had bit 7 set and was read as 7-bit; -8 reads them whole\n";
    const std::string summary1 = "\nNumber of syntax errors caught and recovered = 1\n";
    // Two errors, hence the count of 2 in `summary`: "~x" stands where a pair is expected, and the
    // last tilde has nothing after it. The text around them must survive, with "~x" kept as it
    // came.
    const std::string bad = "A~{0!~x\nb~";  // a bad pair and a tilde at the end
    const std::string summary = "\nNumber of syntax errors caught and recovered = 2\n";
    const std::string messages = "\nInvalid GB code:\"~x\"(0x7e78)\n";
    // The error summary goes to stdout after the text, or to stderr with -e, and -v adds a message
    // for each error on the same channel. The count of bytes read as 7-bit goes to stderr either
    // way, after any summary there. Without -8, 0xC1 loses bit 7 and becomes 0x41, "A", while 0xB0
    // 0xA1 inside a run become "0!" and still decode to the right character, yet all three are
    // counted. Either kind of trouble gives status 3.
    check(TILDEUNPACK, "tildeunpack",
          {
              {"clean input, no summary", {}, "A~{0!~}~~\n", "A\xB0\xA1~\n", "", 0},
              {"errors: summary after the text", {}, bad, "A\xB0\xA1~x\nb" + summary, "", 3},
              {"-e without -v: only the summary on stderr",
               {"-e"},
               bad,
               "A\xB0\xA1~x\nb",
               summary,
               3},
              {"-v: messages inside the text",
               {"-v"},
               {bad},
               "A\xB0\xA1" + messages + "~x\nb\nUnexpected EOF\n" + summary,
               "",
               3},
              {"-v -e: messages on stderr",
               {"-v", "-e"},
               bad,
               "A\xB0\xA1~x\nb",
               messages + "\nUnexpected EOF\n" + summary,
               3},
              {"-n", {"-n"}, "a\nb~\nc", "a\rbc", "", 0},
              {"-t", {"-t"}, "a\nb~\nc", "a\nb\nc", "", 0},
              {"-8", {"-8"}, "\xC1", "\xC1", "", 0},
              {"repeated options", {"-8", "-8"}, "\xC1", "\xC1", "", 0},
              {"no -8: bytes with bit 7 set read as 7-bit, and counted",
               {},
               "\xC1~{\xB0\xA1~}",
               "A\xB0\xA1",
               "tildeunpack: 3 bytes had bit 7 set and were read as 7-bit; -8 reads them whole\n",
               3},
              {"no -8: one byte", {"-u"}, "\xC1", "A", high_bit_byte, 3},
              {"no -8: the summary of errors as it is, the count after it",
               {},
               "\xB0~x",
               "0~x\nNumber of syntax errors caught and recovered = 1\n",
               high_bit_byte,
               3},
              {"no -8, -e: both on stderr", {"-e"}, "\xB0~x", "0~x", summary1 + high_bit_byte, 3},
              {"-u: UTF-8 text", {"-u"}, "A~{0!~}\n", "A\xE5\x95\x8A\n", "", 0},
              {"-u: a cell without a character",
               {"-u", "-e"},
               "~{\x22\x21~}",
               "\xEF\xBF\xBD",
               "\nNumber of syntax errors caught and recovered = 1\n",
               3},
              {"-u -8: a high byte in ASCII mode",
               {"-u", "-8", "-v", "-e"},
               "a\xC1",
               "a\xEF\xBF\xBD",
               "\nInvalid ASCII byte:'\xEF\xBF\xBD'(0xc1)\n"
               "\nNumber of syntax errors caught and recovered = 1\n",
               3},
              {"-u -8: a quoted high byte stays UTF-8",
               {"-u", "-8", "-v"},
               "~\xC1",
               "\nInvalid ASCII escape sequence:\"~\xEF\xBF\xBD\"\n~\xEF\xBF\xBD"
               "\nNumber of syntax errors caught and recovered = 1\n",
               "",
               3},
              {"-nv", {"-nv"}, "", "", tildeunpack_usage, 1},
              {"-U", {"-U"}, "", "", tildeunpack_usage, 1},
              {"-uv", {"-uv"}, "", "", tildeunpack_usage, 1},
              {"-N", {"-N"}, "", "", tildeunpack_usage, 1},
              {"bare word", {"v"}, "", "", tildeunpack_usage, 1},
              {"-", {"-"}, "", "", tildeunpack_usage, 1},
              {"bad after good", {"-v", "-x"}, "", "", tildeunpack_usage, 1},
          });
}

// Also cut at "usage:" by the help test.
const std::string linepack_usage =
    "This is linepack 2.0 (July 7, 1992). It turns zW text into HZ.\n"
    "\n"
    "usage: linepack < foo.zw > foo.hz\n";

TEST(LinepackCli, Options) {
    // In the conversion case the tilde of the plain line is doubled, as HZ needs for a literal
    // one. The zW line loses its "zW" mark and its "#", and its pair is put between "~{" and "~}"
    // with the newline after the run.
    check(LINEPACK, "linepack",
          {
              {"conversion", {}, "a~\nzW0!#\n", "a~~\n~{0!~}\n", "", 0},
              {"any argument", {"-h"}, "", "", linepack_usage, 1},
              {"a bare word", {"x"}, "", "", linepack_usage, 1},
          });
}

// The last two lines of the help of each program tested here, hzcheck and hzmail included.
const std::string help_lines =
    "--help: write this text\n"
    "--version: write the version\n";

TEST(HelpAndVersion, OnStdoutWithStatus0) {
    // The usage text of a refused argument stays as it is, on stderr.
    const std::string tildeunpack_help = tildeunpack_usage.substr(tildeunpack_usage.find("usage:"));
    // The line that introduces the program comes before "usage:" and is not part of the help.
    const std::string linepack_help = linepack_usage.substr(linepack_usage.find("usage:"));
    // Its usage is a single line without descriptions, so the help adds them here instead of
    // cutting anything away.
    const std::string tildepack_help = tildepack_usage +
                                       "-n: convert <CR> to <LF> (from Macintosh to UNIX format)\n"
                                       "-t: fold output lines at 77 bytes, or at the number that "
                                       "follows (7 or more),\n"
                                       "    with line continuation markers\n"
                                       "-u: read the text in UTF-8 instead of GB 2312\n";
    // `help` is expected on stdout with status 0, `usage` on stderr with status 1.
    struct Program {
        const char* path;
        const char* name;
        std::string help;
        std::string usage;
    } programs[] = {{TILDEPACK, "tildepack", tildepack_help + help_lines, tildepack_usage},
                    {TILDEUNPACK, "tildeunpack", tildeunpack_help + help_lines, tildeunpack_usage},
                    {LINEPACK, "linepack", linepack_help + help_lines, linepack_usage}};
    for (const Program& p : programs) {
        const std::string version = std::string(p.name) + " (hztools) " HZ_VERSION "\n";
        // The long options match only as whole words, in this exact case, so "--helpx" and
        // "--Version" are refused like any unknown option. After --help nothing more is looked at:
        // the -x behind it would be refused on its own.
        check(p.path, p.name,
              {
                  {"--help", {"--help"}, "", p.help, "", 0},
                  {"--version", {"--version"}, "", version, "", 0},
                  {"--help ends the command line", {"--help", "-x"}, "", p.help, "", 0},
                  {"--helpx", {"--helpx"}, "", "", p.usage, 1},
                  {"--Version", {"--Version"}, "", "", p.usage, 1},
                  {"--", {"--"}, "", "", p.usage, 1},
              });
        // Writing the version can fail too, and must then not end with status 0.
        Result full = run(p.path, p.name, {"--version"}, stdout_to(Stdout::full, ""));
        EXPECT_EQ(full.err, std::string(p.name) +
                                ": cannot write standard output: No space left on device\n");
        EXPECT_EQ(full.status, 2) << p.name;
    }
    // Options before it are read as ever: a refused one is refused first.
    check(TILDEPACK, "tildepack",
          {
              {"-n --help", {"-n", "--help"}, "", tildepack_help + help_lines, "", 0},
              {"-x --help", {"-x", "--help"}, "", "", tildepack_usage, 1},
          });
    check(TILDEUNPACK, "tildeunpack",
          {{"-v --version",
            {"-v", "--version"},
            "",
            "tildeunpack (hztools) " HZ_VERSION "\n",
            "",
            0}});
}

// A kernel name that is no kernel is said once, and the conversion is as
// ever; an empty one is no name at all.
TEST(KernelChoice, AnUnknownNameIsSaidOnceOnStderr) {
    // The inputs convert without complaint, so that the line about the kernel is the only one on
    // stderr.
    struct Program {
        const char* path;
        const char* name;
        std::vector<std::string> args;
        std::string input;
    } programs[] = {{TILDEPACK, "tildepack", {"-t"}, "a\xb0\xa1~\n"},
                    {TILDEUNPACK, "tildeunpack", {"-u"}, "a~{0!~}~~\n"},
                    {LINEPACK, "linepack", {}, "zW0!\n"}};
    for (const Program& p : programs) {
        Launch plain{p.input};
        // The reference run leaves HZ_KERNEL as the test process has it; the other two runs change
        // that variable alone.
        Result expected = run(p.path, p.name, p.args, plain);
        Launch bogus{p.input};
        bogus.kernel = "bogus";
        Result got = run(p.path, p.name, p.args, bogus);
        EXPECT_EQ(got.out, expected.out) << p.name;
        EXPECT_EQ(got.status, expected.status) << p.name;
        // Only the start of the line is compared, up to the first kernel name, so the names listed
        // after "scalar" are free to differ between machines.
        const std::string said = std::string(p.name) + ": HZ_KERNEL=bogus names no kernel (scalar";
        EXPECT_EQ(got.err.substr(0, said.size()), said) << p.name;
        // The first newline is the last byte, so there is exactly one line. Empty text is caught
        // by the comparison above, not here, where both sides would be the same huge number.
        EXPECT_EQ(got.err.find('\n'), got.err.size() - 1) << got.err;
        Launch empty{p.input};
        empty.kernel = "";
        EXPECT_EQ(run(p.path, p.name, p.args, empty).err, expected.err) << p.name;
    }
}

TEST(StreamFailures, AFailedWriteToStderrGivesStatus2) {
    // `name` describes the case here and is not a program name. `status` is what is expected when
    // stderr is /dev/full, where opening succeeds and a write fails with "No space left on
    // device".
    struct Program {
        const char* path;
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
    } programs[] = {
        {TILDEPACK,
         "a pair outside GB 2312",
         {},
         "\xB0"
         "A",
         2},
        {TILDEPACK, "-u: a character outside GB 2312", {"-u"}, "\xF0\x9F\x98\x80", 2},
        {TILDEUNPACK, "a byte with bit 7 set", {}, "\xC1", 2},
        {TILDEUNPACK, "-e: the summary", {"-e"}, "~x", 2},
        {TILDEUNPACK, "-v -e: the messages", {"-v", "-e"}, "~x", 2},
        {TILDEUNPACK, "nothing for stderr", {"-e"}, "~{0!~}", 0},
        {LINEPACK, "nothing for stderr", {}, "zW0!#\n", 0},
        // A refused command line says so in its status still.
        {TILDEPACK, "usage", {"-x"}, "", 1},
    };
    for (const Program& p : programs) {
        // Cases that would end with 3 on a working stderr end with 2 here, because their report
        // was lost. With nothing to report, nothing fails and the status stays 0.
        Launch launch{p.input};
        launch.stderr_to = Stderr::full;
        // The path serves as argv[0] as well, since `name` holds a description.
        Result got = run(p.path, p.path, p.args, launch);
        EXPECT_EQ(got.status, p.status) << p.name;
    }
}

TEST(StreamFailures, TheFailureLineFollowsTheMessagesAndNoCountClaimsTheWhole) {
    // The bad pair "~x" ends the run, so the "~}" after it is read in ASCII mode and is an error
    // of its own; "~q" is the third. On a working stdout a line with the count of errors would
    // follow. Here the failure line stands in its place, and status 2 wins over the 3 that the
    // errors would give.
    Result got =
        run(TILDEUNPACK, "tildeunpack", {"-v", "-e"}, stdout_to(Stdout::full, "A~{0!~x~}B\n~q"));
    EXPECT_EQ(got.err,
              "\nInvalid GB code:\"~x\"(0x7e78)\n"
              "\nInvalid ASCII escape sequence:\"~}\"\n"
              "\nInvalid ASCII escape sequence:\"~q\"\n"
              "tildeunpack: cannot write standard output: No space left on device\n");
    EXPECT_EQ(got.status, 2);
}

TEST(StreamFailures, FullDiskClosedStdoutAndDirectoryOnStdin) {
    // Plain ASCII with no tilde, so no program has anything to say about the text and stderr holds
    // the failure line alone, even with -v -e.
    const std::string input = "text\n";
    struct Program {
        const char* path;
        const char* name;
        std::vector<std::string> args;
    } programs[] = {{TILDEPACK, "tildepack", {}},
                    {TILDEUNPACK, "tildeunpack", {}},
                    {TILDEUNPACK, "tildeunpack", {"-v", "-e"}},
                    {LINEPACK, "linepack", {}}};
    for (const Program& p : programs) {
        std::string name = p.name;
        Result full = run(p.path, p.name, p.args, stdout_to(Stdout::full, input));
        EXPECT_EQ(full.err, name + ": cannot write standard output: No space left on device\n");
        EXPECT_EQ(full.status, 2) << name;
        // With descriptor 1 closed, a write fails with EBADF, hence the other wording of the
        // reason.
        Result closed = run(p.path, p.name, p.args, stdout_to(Stdout::closed, input));
        EXPECT_EQ(closed.err, name + ": cannot write standard output: Bad file descriptor\n");
        EXPECT_EQ(closed.status, 2) << name;
        // Opening a directory for reading succeeds and the first read fails, so this reaches the
        // read error inside the program and not a failure to open.
        Result directory = run(p.path, p.name, p.args, stdin_from("/"));
        EXPECT_EQ(directory.err, name + ": cannot read standard input: Is a directory\n");
        EXPECT_EQ(directory.out, "");
        EXPECT_EQ(directory.status, 2) << name;
    }
}

}  // namespace

namespace {

// A program with arguments and a sample file that fits them. The tests above declare local types
// of the same name with other members; this one serves the two tests that walk through
// every_program.
struct Program {
    const char* path;
    const char* name;
    std::vector<std::string> args;
    const char* example;
};

// The result is empty when the file cannot be read, since slurp() reports no error.
std::string example(const char* file) {
    return slurp(std::string(EXAMPLES_DIR) + "/" + file);
}

// Both converters appear twice, with and without -u, since UTF-8 takes a separate form of input or
// output.
const Program every_program[] = {
    {TILDEPACK, "tildepack", {"-t20"}, "sample.gb"},
    {TILDEPACK, "tildepack", {"-u", "-t20"}, "sample.txt"},
    {TILDEUNPACK, "tildeunpack", {"-v"}, "sample.hz"},
    {TILDEUNPACK, "tildeunpack", {"-u", "-v"}, "sample.hz"},
    {LINEPACK, "linepack", {}, "sample.zw"},
};

// 4 MiB is far more than a pipe usually holds, so the program is still writing when run() closes
// the read end after one byte. The signal must end it silently: an empty stderr shows that it
// neither caught SIGPIPE nor reported a failed write. The sample files play no part here.
TEST(StreamFailures, AReaderThatQuitsEndsTheProgramThroughSigpipe) {
    for (const Program& p : every_program) {
        Launch launch{std::string(4 << 20, 'a')};
        launch.stdout_to = Stdout::quitting_pipe;
        Result got = run(p.path, p.name, p.args, launch);
        EXPECT_EQ(got.status, 128 + SIGPIPE) << p.name;
        EXPECT_EQ(got.err, "") << p.name;
    }
}

TEST(StreamFailures, InputOneByteAtATimeGivesTheSameOutput) {
    for (const Program& p : every_program) {
        Launch whole{example(p.example)};
        // A copy that differs in `trickle` alone, so any difference in output comes from how the
        // input was cut into reads.
        Launch trickled = whole;
        trickled.trickle = true;
        Result from_file = run(p.path, p.name, p.args, whole);
        Result from_pipe = run(p.path, p.name, p.args, trickled);
        // Two empty outputs would be equal, so this guards the comparison below, for instance when
        // the sample could not be read.
        EXPECT_FALSE(from_file.out.empty()) << p.name;
        EXPECT_EQ(hztest::hex(from_pipe.out), hztest::hex(from_file.out)) << p.name;
        // The sample files convert without errors, so even tildeunpack, which gives 3 for a syntax
        // error, must return 0.
        EXPECT_EQ(from_pipe.status, 0) << p.name;
    }
}

// Writes `line` into the program's stdin, a pipe left open, and reads its
// stdout, a pipe, until `expected` has come or 10 s have passed; then closes
// stdin. Returns what came before stdin was closed.
std::string output_while_the_input_is_open(const char* program, std::vector<std::string> args,
                                           const std::string& line, std::size_t expected) {
    // Both streams are pipes held by the runner, so it decides when the program sees end of input.
    // stderr is left as the runner's own.
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) ADD_FAILURE() << "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        exec(program, program, std::move(args));
    }
    // The program must hold the only write end of its stdout, or the reads below would never see
    // the end of it.
    close(in_pipe[0]);
    close(out_pipe[1]);
    // If the program has already ended, the write below then fails and is reported, where the
    // signal would kill the runner.
    signal(SIGPIPE, SIG_IGN);
    // The lines used are a few bytes long and fit in an empty pipe, so this write does not wait
    // for the program to read.
    if (write(in_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ADD_FAILURE() << "write";
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < expected && std::chrono::steady_clock::now() < until) {
        // Waits at most 100 ms at a time, so the 10 s limit is looked at even when nothing comes.
        // A plain read would hang on a program that keeps its output back.
        pollfd ready{out_pipe[0], POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        char buf[256];
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        // poll() also reports a closed pipe as ready; the read then returns 0 and the wait ends
        // early.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    // The program now sees end of input and can finish. What it still writes, such as a summary of
    // errors, is read and dropped: it must not count as output that came in time, but leaving it
    // unread could block the program or end it with SIGPIPE.
    close(in_pipe[1]);
    char rest[256];
    while (read(out_pipe[0], rest, sizeof rest) > 0) {
    }
    close(out_pipe[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

// Runs `program` on `input` from a file with stdout a pipe, drains the
// pipe, and returns the size of the pipe as its reader's end sees it then.
int pipe_size_after(const char* program, std::vector<std::string> args, const std::string& input) {
    // A tag of its own, apart from the one run() uses for its input.
    const std::string in_path = temp_path("pipe_in");
    std::ofstream(in_path, std::ios::binary) << input;
    int out_pipe[2];
    if (pipe(out_pipe) != 0) ADD_FAILURE() << "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open(in_path.c_str(), O_RDONLY), 0);
        dup2(out_pipe[1], 1);
        exec(program, program, std::move(args));
    }
    // Without this the loop below would never reach the end of the output, as the runner itself
    // would still be a writer.
    close(out_pipe[1]);
    char buf[65536];
    std::size_t got = 0;
    for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;)
        got += static_cast<std::size_t>(n);
    waitpid(pid, nullptr, 0);
    // The callers pass letters and a newline, which come through unchanged, so fewer bytes than
    // went in would mean lost output and a size that proves nothing.
    EXPECT_GE(got, input.size()) << program;
    // The size belongs to the pipe, not to one descriptor, so a change the program made through
    // its stdout is still visible here after it has ended. The read end has to stay open until the
    // question is asked. F_GETPIPE_SZ exists on Linux only.
    const int size = fcntl(out_pipe[0], F_GETPIPE_SZ);
    close(out_pipe[0]);
    unlink(in_path.c_str());
    return size;
}

// A large output grows the pipe on stdout, so that a whole buffer goes in
// without waiting for the reader; a small one leaves it as it was.
TEST(StreamFailures, ALargeOutputGrowsThePipe) {
    // Measures a new pipe instead of assuming a default, which can differ between systems.
    int stock[2];
    ASSERT_EQ(pipe(stock), 0);
    const int stock_size = fcntl(stock[0], F_GETPIPE_SZ);
    close(stock[0]);
    close(stock[1]);
    // 2,001 bytes against 3,145,729 below: one far under the usual pipe size of 65,536 and one far
    // over it.
    const std::string small = repeat('a', 2000) + "\n";
    const std::string large = repeat('a', 3 << 20) + "\n";
    for (const char* program : {TILDEPACK, TILDEUNPACK, LINEPACK}) {
        // The three programs get no arguments, and plain letters pass through each of them, so one
        // input and one size check serve for all.
        EXPECT_EQ(pipe_size_after(program, {}, small), stock_size) << program;
        EXPECT_GT(pipe_size_after(program, {}, large), stock_size) << program;
    }
}

TEST(StreamFailures, OutputComesAsTheInputComes) {
    // One whole line per case, with the output that must appear before stdin is closed. For
    // tildeunpack -v that is the message and the text, but not the summary, which needs the end of
    // the input.
    struct Case {
        const char* path;
        std::vector<std::string> args;
        std::string line;
        std::string out;
    } cases[] = {
        {TILDEPACK, {}, "a\xB0\xA1\n", "a~{0!~}\n"},
        {TILDEPACK, {"-u", "-t"}, "\xE4\xB8\xAD\n", "~{VP~}\n"},
        {TILDEPACK, {"-u"}, "a\n", "a\n"},  // fewer bytes than a sequence may take
        {TILDEUNPACK, {"-u"}, "~{VP~}\n", "\xE4\xB8\xAD\n"},
        // The messages share stdout with the text.
        {TILDEUNPACK, {"-v"}, "~x\n", "\nInvalid ASCII escape sequence:\"~x\"\n~x\n"},
        {LINEPACK, {}, "zW0!#\n", "~{0!~}\n"},
    };
    // The length of the expected text tells the helper when to stop waiting, so a passing case
    // does not use up the 10 s. A program that holds its output back until the input ends gives a
    // shorter string and fails.
    for (const Case& c : cases)
        EXPECT_EQ(hztest::hex(output_while_the_input_is_open(c.path, c.args, c.line, c.out.size())),
                  hztest::hex(c.out))
            << c.path << " " << c.args.size();
}

TEST(Examples, ShippedFilesConvertAsDocumented) {
    // The HZ sample is the GB 2312 sample folded at 20, and decodes back to it.
    Result packed = run(TILDEPACK, "tildepack", {"-t20"}, {example("sample.gb")});
    // Compares the output with the shipped file byte for byte, so a change in where lines are
    // folded means making sample.hz anew.
    EXPECT_EQ(packed.out, example("sample.hz"));
    Result unpacked = run(TILDEUNPACK, "tildeunpack", {}, {example("sample.hz")});
    EXPECT_EQ(hztest::hex(unpacked.out), hztest::hex(example("sample.gb")));
    EXPECT_EQ(unpacked.err, "");
    // The UTF-8 sample goes to HZ as its GB 2312 form does, and comes back.
    Result from_utf8 = run(TILDEPACK, "tildepack", {"-u"}, {example("sample.txt")});
    EXPECT_EQ(from_utf8.status, 0);
    // Goes from HZ to GB 2312 and packs again without folding, as the first HZ text was made.
    // Equal HZ texts at both ends show that the two input encodings lead to the same result.
    Result gb = run(TILDEUNPACK, "tildeunpack", {}, {from_utf8.out});
    EXPECT_EQ(run(TILDEPACK, "tildepack", {}, {gb.out}).out, from_utf8.out);
    Result to_utf8 = run(TILDEUNPACK, "tildeunpack", {"-u"}, {from_utf8.out});
    // Closes the UTF-8 circle: text, HZ, and back to the same bytes.
    EXPECT_EQ(to_utf8.out, example("sample.txt"));
    EXPECT_EQ(to_utf8.status, 0);
    // The zW sample decodes with no syntax error.
    Result zw = run(LINEPACK, "linepack", {}, {example("sample.zw")});
    // With -e the count of errors goes to stderr, so empty stderr shows that linepack wrote
    // well-formed HZ. Without -e it would be mixed into the decoded text.
    Result decoded = run(TILDEUNPACK, "tildeunpack", {"-e"}, {zw.out});
    EXPECT_EQ(decoded.err, "");
    EXPECT_EQ(decoded.status, 0);
}

}  // namespace

// Here a refused option gives status 2, not 1 as in the converters, because 1 already means that
// some input is not HZ.
const std::string hzcheck_usage =
    "usage: hzcheck [-l | -L | -q] [FILE...]\n"
    "-l: print only the names of the inputs that are HZ\n"
    "-L: print only the names of the inputs that are not HZ\n"
    "-q: print nothing; the exit status tells\n";

// Inputs named on the command line, in files of the test's own. A case with
// status 1 gets a directory on stdin (check()), which no case here reads.
TEST(HzcheckCli, LinesListsAndStatuses) {
    // The full paths appear in the expected output, so they are built before the lines that quote
    // them. `missing` is only named and no file is made for it.
    const std::string dir = temp_path("hzcheck");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string hz = dir + "/hz", ascii = dir + "/ascii", utf8 = dir + "/utf8",
                      missing = dir + "/missing";
    // Three kinds of input: a run of eight bytes, which is 4 characters; ASCII in which "~{"
    // occurs as ordinary text; and two Chinese characters in UTF-8. Each temporary stream closes
    // at once, so the files are complete before hzcheck reads them.
    std::ofstream(hz) << "Re: ~{NR5DPBJi~}\n";
    std::ofstream(ascii) << "s~{foo}~{bar}~g; ~}\nPress ~{ to begin, ~} to end\n";
    std::ofstream(utf8) << "\xE4\xB8\xAD\xE6\x96\x87\n";
    const std::string hz_line = hz + ": HZ, 4 characters in 1 run\n";
    const std::string ascii_line =
        ascii + ": not HZ (ASCII; 2 \"~{\" open no run of Chinese text)\n";
    const std::string utf8_line = utf8 + ": not HZ (8-bit; valid UTF-8)\n";
    const std::string unreadable =
        "hzcheck: cannot open " + missing + ": No such file or directory\n";
    // The status is 0 when all inputs are HZ, 1 when one is not, and 2 when one cannot be read,
    // which wins over 1 although the other inputs are still checked and printed. -l, -L and -q
    // change what is printed but not the status: -L names the two files that are not HZ and still
    // gives 1. A "-" among the names stands for stdin.
    check(HZCHECK, "hzcheck",
          {
              {"stdin", {}, "~{VPND~}\n", "(standard input): HZ, 2 characters in 1 run\n", "", 0},
              {"- is stdin",
               {hz, "-"},
               "~{VPND~}\n",
               hz_line + "(standard input): HZ, 2 characters in 1 run\n",
               "",
               0},
              {"one line each", {hz, ascii, utf8}, "", hz_line + ascii_line + utf8_line, "", 1},
              {"every input HZ", {hz, hz}, "", hz_line + hz_line, "", 0},
              {"-l", {"-l", hz, ascii, utf8}, "", hz + "\n", "", 1},
              {"-L", {"-L", hz, ascii, utf8}, "", ascii + "\n" + utf8 + "\n", "", 1},
              {"-q", {"-q", hz, ascii}, "", "", "", 1},
              {"-q, all HZ", {"-q", hz}, "", "", "", 0},
              {"an unreadable input, the others checked",
               {ascii, missing, hz},
               "",
               ascii_line + hz_line,
               unreadable,
               2},
              {"-- ends the options", {"--", hz}, "", hz_line, "", 0},
              {"-x", {"-x"}, "", "", hzcheck_usage, 2},
              {"--help", {"--help"}, "", hzcheck_usage + help_lines, "", 0},
              {"--version", {"--version"}, "", "hzcheck (hztools) " HZ_VERSION "\n", "", 0},
          });
    // The directory takes the place of stdin itself here, so the error names standard input and no
    // path.
    Result dir_on_stdin = run(HZCHECK, "hzcheck", {}, stdin_from(dir.c_str()));
    EXPECT_EQ(dir_on_stdin.err, "hzcheck: cannot read standard input: Is a directory\n");
    EXPECT_EQ(dir_on_stdin.status, 2);
    Result full = run(HZCHECK, "hzcheck", {hz}, stdout_to(Stdout::full, ""));
    EXPECT_EQ(full.err, "hzcheck: cannot write standard output: No space left on device\n");
    EXPECT_EQ(full.status, 2);
    // rmdir() removes only an empty directory, so the files go first.
    for (const std::string& path : {hz, ascii, utf8})
        unlink(path.c_str());
    rmdir(dir.c_str());
}

// SRC and DEST go together: a single directory is refused with this text and status 1.
const std::string hzmail_usage =
    "usage: hzmail [-n] [--labelled-only] [SRC DEST]\n"
    "-n: report what would be converted, write nothing\n"
    "--labelled-only: convert only what is labelled HZ, nothing by detection\n"
    "SRC DEST: convert each message of Maildir SRC into Maildir DEST\n";

// Has no header that names a charset, so it is converted only by detection; the --labelled-only
// case relies on that.
const std::string hz_post = "From: a@b\nMessage-ID: <1@x>\n\n~{DcCG:C#!~}\n";
// The same message after conversion: the old headers keep their place, four new ones follow them,
// and the eight bytes of the run become four characters of three bytes each.
const std::string hz_post_utf8 =
    "From: a@b\nMessage-ID: <1@x>\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by detection; 0 errors\n\n"
    "\xe4\xbd\xa0\xe4\xbb\xac\xe5\xa5\xbd\xef\xbc\x81\n";
// The report for hz_post as the first message of a stream. In a Maildir the line also carries the
// file name, so that test spells out its own.
const std::string hz_post_line =
    "hzmail: message 1 <1@x>: converted text/plain by detection; 0 errors\n";

TEST(HzmailCli, StreamsAndStatuses) {
    // Holds a "~{" that opens no Chinese text, so detection must leave the message untouched.
    const std::string english = "From: a@b\n\nplain ~{ text\n";
    // Two errors: "~x" is no valid pair and ends the run, and the "~}" after it then stands in
    // ASCII mode. Both are kept in the output. The Content-Type header is rewritten in place, and
    // the new headers come after the Message-ID.
    const std::string labelled_bad =
        "Content-Type: text/plain; charset=hz\nMessage-ID: <2@x>\n\n~{VP~x~}\n";
    // Changing a signed part would break its signature, so the HZ inside it must come out as it
    // went in, with the skip reported.
    const std::string signed_post =
        "Message-ID: <3@x>\nContent-Type: multipart/signed; boundary=b\n\n--b\n\n~{VPND~}\n--b--\n";
    // Two messages, each behind a "From " line, of which only the first has anything to convert;
    // the second shows that its neighbour is copied as it is.
    const std::string mbox = "From a@b Thu Jan  1 00:00:00 1998\n" + hz_post + "\n" +
                             "From a@b Thu Jan  1 00:00:00 1998\n" + english;
    const std::string mbox_utf8 = "From a@b Thu Jan  1 00:00:00 1998\n" + hz_post_utf8 + "\n" +
                                  "From a@b Thu Jan  1 00:00:00 1998\n" + english;
    const auto summary = [](const char* counts) { return "hzmail: " + std::string(counts) + "\n"; };
    // Reports and the closing summary go to stderr, so stdout holds nothing but mail and can be
    // piped on. Status 3 marks a message converted with errors or a part skipped; in both cases
    // the mail is still written in full. With -n the reports are the same as in the mbox case and
    // stdout stays empty.
    check(
        HZMAIL, "hzmail",
        {
            {"nothing to convert",
             {},
             english,
             english,
             summary("1 message, 0 converted, 0 with errors, 0 with parts skipped"),
             0},
            {"one message",
             {},
             hz_post,
             hz_post_utf8,
             hz_post_line + summary("1 message, 1 converted, 0 with errors, 0 with parts skipped"),
             0},
            {"an mbox",
             {},
             mbox,
             mbox_utf8,
             hz_post_line + summary("2 messages, 1 converted, 0 with errors, 0 with parts skipped"),
             0},
            {"-n writes nothing",
             {"-n"},
             mbox,
             "",
             hz_post_line + summary("2 messages, 1 converted, 0 with errors, 0 with parts skipped"),
             0},
            {"--labelled-only",
             {"--labelled-only"},
             hz_post,
             hz_post,
             summary("1 message, 0 converted, 0 with errors, 0 with parts skipped"),
             0},
            {"errors: status 3",
             {},
             labelled_bad,
             "Content-Type: text/plain; charset=UTF-8\nMessage-ID: <2@x>\nMIME-Version: 1.0\n"
             "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by label; 2 errors\n\n"
             "\xe4\xb8\xad~x~}\n",
             "hzmail: message 1 <2@x>: converted text/plain by label; 2 errors\n" +
                 summary("1 message, 1 converted, 1 with errors, 0 with parts skipped"),
             3},
            {"a part skipped: status 3",
             {},
             signed_post,
             signed_post,
             "hzmail: message 1 <3@x>: skipped multipart/signed\n" +
                 summary("1 message, 0 converted, 0 with errors, 1 with parts skipped"),
             3},
            {"-x", {"-x"}, "", "", hzmail_usage, 1},
            {"one directory", {"dir"}, "", "", hzmail_usage, 1},
            {"--help", {"--help"}, "", hzmail_usage + help_lines, "", 0},
            {"--version", {"--version"}, "", "hzmail (hztools) " HZ_VERSION "\n", "", 0},
        });
    Result dir_on_stdin = run(HZMAIL, "hzmail", {}, stdin_from("/"));
    EXPECT_EQ(dir_on_stdin.err, "hzmail: cannot read standard input: Is a directory\n");
    EXPECT_EQ(dir_on_stdin.status, 2);
    // The report of the conversion still comes, but the failure line takes the place of the
    // summary, so no count claims messages that were not written.
    Result full = run(HZMAIL, "hzmail", {}, stdout_to(Stdout::full, hz_post));
    EXPECT_EQ(full.err,
              hz_post_line + "hzmail: cannot write standard output: No space left on device\n");
    EXPECT_EQ(full.status, 2);
}

// Each message of SRC into DEST under its name; SRC as it was.
TEST(HzmailCli, Maildirs) {
    const std::string src = temp_path("maildir_src"), dest = temp_path("maildir_dest");
    // The empty name comes first, since the directory itself must exist before the three inside
    // it. DEST is not made here: hzmail has to create it.
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        ASSERT_EQ(mkdir((src + sub).c_str(), 0700), 0);
    const std::string english = "From: a@b\n\nplain\n";
    // One message in each of cur and new. The ":2,S" at the end is the Maildir flag for a message
    // already seen, and it has to survive in the name of the copy.
    std::ofstream(src + "/cur/1.host:2,S") << english;
    std::ofstream(src + "/new/2.host") << hz_post;
    Result got = run(HZMAIL, "hzmail", {src, dest}, Launch{});
    // The message in new is number 2, so cur is read first and the count runs on across both
    // directories.
    EXPECT_EQ(got.err,
              "hzmail: message 2 <1@x> (new/2.host): converted text/plain by detection; "
              "0 errors\n"
              "hzmail: 2 messages, 1 converted, 0 with errors, 0 with parts skipped\n");
    EXPECT_EQ(got.status, 0);
    // A message with nothing to convert is still copied, so DEST is a complete Maildir and not
    // just the converted part.
    EXPECT_EQ(slurp(dest + "/cur/1.host:2,S"), english);
    EXPECT_EQ(slurp(dest + "/new/2.host"), hz_post_utf8);
    // The source message must keep its HZ text.
    EXPECT_EQ(slurp(src + "/new/2.host"), hz_post);

    // The source does not exist, so the error names its cur directory, the first one opened. A
    // source that cannot be read gives status 2 even with -n.
    Result missing = run(HZMAIL, "hzmail", {"-n", dest + "/none", dest}, Launch{});
    EXPECT_EQ(missing.err,
              "hzmail: cannot open " + dest + "/none/cur: No such file or directory\n");
    EXPECT_EQ(missing.status, 2);
    // Files first, then the directories inside, and the top one last, since rmdir() needs each of
    // them empty.
    for (const std::string& dir : {src, dest}) {
        for (const char* file : {"/cur/1.host:2,S", "/new/2.host"})
            unlink((dir + file).c_str());
        for (const char* sub : {"/cur", "/new", "/tmp", ""})
            rmdir((dir + sub).c_str());
    }
}
