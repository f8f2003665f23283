// Writes long seeds for the fuzz targets into DIR/<target>/: inputs of up to
// 300,000 bytes (longer than a read buffer), which reach what short ones cannot: the edges of the
// read buffer, folds of long lines, runs and characters across reads. Each seed begins with the
// target's choice bytes (see each target), then its text. Made at build time, so that no large file
// is kept in the repository.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/support.hpp"
#include "tildepack/encode.hpp"

namespace {

namespace fs = std::filesystem;

// Choice bytes: a read size of whole buffers, and one of 17 + 3k bytes.
constexpr char whole_buffers = '\xFF';
constexpr char reads_of_71 = '\x92';

std::string encode(const std::string& text, const tildepack::Settings& settings) {
    return hztest::run_over(text, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
        tildepack::encode_hz(in, out, settings);
    });
}

// Long texts: mixed text, one line without an LF, long runs of one kind.
std::vector<std::string> texts() {
    std::mt19937 rng(300000);
    std::vector<std::string> all;
    all.push_back(hztest::random_text(rng, 160000));
    std::string line = hztest::random_text(rng, 160000, {.max_run = 40});
    std::erase(line, '\n');
    all.push_back(line);
    all.push_back(hztest::random_text(rng, 150000, {.max_run = 3000}));
    return all;
}

// The text as zW: each line a zW line of its characters, its ASCII bytes
// after the space mark.
std::string zw_of(const std::string& gb) {
    std::string zw = "zW";
    for (std::size_t i = 0; i < gb.size(); ++i) {
        const char b = gb[i];
        if (b == '\n') {
            zw += "#\nzW";
        } else if (static_cast<unsigned char>(b) < 0x80) {
            zw += ' ';
            zw += b;
        } else {
            zw += static_cast<char>(b ^ 0x80);
            zw += static_cast<char>(gb[++i] ^ 0x80);
        }
    }
    return zw;
}

// Writes the seeds under one directory, and remembers whether any could not
// be written whole.
class Seeds {
  public:
    explicit Seeds(fs::path dir) : dir_(std::move(dir)) {}

    void write(const std::string& target, int n, std::initializer_list<char> choices,
               const std::string& text) {
        const fs::path path = dir_ / target / ("long-" + std::to_string(n));
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        std::ofstream seed(path, std::ios::binary);
        for (char c : choices)
            seed.put(c);
        seed << text;
        seed.close();
        if (!seed) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }

  private:
    const fs::path dir_;
    bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 1;
    }
    Seeds seeds(argv[1]);
    int n = 0;
    for (const std::string& gb : texts()) {
        const std::string hz = encode(gb, {.fold = true});
        for (char reads : {whole_buffers, reads_of_71}) {
            ++n;
            // flags (-n, -t), maximum line length, read size
            seeds.write("encode", n, {'\x02', '\x30', reads}, gb);
            seeds.write("encode", 100 + n, {'\x03', '\x05', reads}, gb);
            // flags (-n, -8, -t), read size
            seeds.write("decode", n, {'\x00', reads}, hz);
            seeds.write("utf8_decode", n, {'\x04', reads}, hz);
            // read size
            seeds.write("detect", n, {reads}, hz);
            // read size
            seeds.write("convert", n, {reads}, zw_of(gb));
            // flags (-t), maximum line length, read sizes of encoder and decoder
            seeds.write("roundtrip", n, {'\x01', '\x20', reads, whole_buffers}, gb);
            // flags (-n, -t), maximum line length, read size
            seeds.write("utf8_encode", n, {'\x02', '\x40', reads}, hztest::utf8_of(gb));
        }
        // flags (--labelled-only, a "From " line first), read size: an mbox
        // of messages of the HZ past the mbox reader's 256 KiB, every third
        // labelled and every other with no HZ
        std::string mbox;
        for (std::size_t at = 0, k = 0; mbox.size() < 280000; at = (at + 5000) % hz.size(), ++k) {
            std::string body = hz.substr(at, 5000);
            if (k % 2 == 1) std::erase(body, '~');
            mbox += "From a@b Thu Jan  1 00:00:00 1998\n";
            mbox +=
                k % 3 == 0 ? "Content-Type: text/plain; charset=hz-gb-2312\n\n" : "Subject: x\n\n";
            mbox += body + "\n\n";
        }
        seeds.write("mail", n, {'\x00', reads_of_71}, mbox);
        // no choices: the text alone
        seeds.write("iconv_decode", n, {}, hz);
        seeds.write("iconv_encode", n, {}, hztest::utf8_of(gb));
    }
    return seeds.ok() ? 0 : 1;
}
