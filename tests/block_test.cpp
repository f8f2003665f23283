#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "linepack/convert_block.hpp"
#include "simd/block.hpp"
#include "simd/kernels.hpp"
#include "testing/support.hpp"
#include "tildepack/encode_block.hpp"
#include "tildeunpack/decode_block.hpp"
#include "tildeunpack/decode_block_utf8.hpp"
#include "utf8/cells.hpp"

namespace {

namespace simd = hz::simd;
using hz::Mode;

// The block kernels, each through entries compiled for it.
struct BlockKernel {
    std::string name;
    bool runs;
    std::size_t (*compress)(unsigned char*, const unsigned char*, std::uint64_t);
    std::size_t (*spread)(unsigned char*, const unsigned char*, std::uint64_t, const unsigned char*,
                          std::uint64_t);
    std::size_t (*append)(unsigned char*, const unsigned char*, const std::uint64_t*,
                          const unsigned char*);
    // Where the kernel spreads pairs (else null).
    std::size_t (*spread_pairs)(unsigned char*, const unsigned char*, const std::uint64_t*,
                                std::uint64_t, std::uint64_t);
    // With -u too, where `utf8_decode` says the kernel has that block.
    simd::BlockStep (*decode)(const unsigned char*, unsigned char*, tildeunpack::State&,
                              const tildeunpack::Settings&);
    bool utf8_decode;
    tildepack::BlockStep (*encode)(const unsigned char*, unsigned char*, tildepack::BlockState&,
                                   const tildepack::Settings&, const tildepack::FoldRule&);
    simd::BlockStep (*convert)(const unsigned char*, unsigned char*, linepack::State&);
    // The block of a zW line's end alone, which may refuse a block.
    simd::BlockStep (*convert_line_end)(const unsigned char*, unsigned char*, linepack::State&);
    // The bytes of the block at src whose flags in `table` have `flag`, where
    // the kernel looks flags up (else null).
    std::uint64_t (*flagged)(const unsigned char*, const simd::FlagTable&, int, bool);
    // The sums of the bytes before each and the largest up to each, where
    // the kernel has them (else false).
    bool (*lane_sums)(unsigned char* sums, unsigned char* maxima, const unsigned char* src);
};

// The reference, as a kernel of its own.
struct ScalarReference {
    static constexpr std::string_view name = "scalar reference";
    static bool runs_here() { return true; }
    template <class Entry>
    static decltype(auto) enter(Entry& entry) {
        return entry(ScalarReference{});
    }
    using Block = simd::ScalarBlock;
};

// Each call inside the kernel's entry, compiled for its processor.
template <class Kernel>
struct Entries {
    using Block = typename Kernel::Block;
    template <class F>
    static decltype(auto) inside(F&& f) {
        auto entry = [&](Kernel) -> decltype(auto) { return f(); };
        return Kernel::enter(entry);
    }
    static std::size_t compress(unsigned char* dst, const unsigned char* src, std::uint64_t keep) {
        return inside([&] { return Block::compress_store(dst, Block::load(src), keep); });
    }
    static std::size_t spread(unsigned char* dst, const unsigned char* src, std::uint64_t pre,
                              const unsigned char* second, std::uint64_t twice) {
        return inside([&] {
            return Block::spread_store(dst, Block::load(src), pre, Block::load(second), twice, '~');
        });
    }
    // `after` holds three blocks.
    static std::size_t append(unsigned char* dst, const unsigned char* src,
                              const std::uint64_t* more, const unsigned char* after) {
        return inside([&] {
            const typename Block::Bytes bytes[3] = {Block::load(after), Block::load(after + 64),
                                                    Block::load(after + 128)};
            return Block::append_store(dst, Block::load(src), more, bytes);
        });
    }
    static std::size_t spread_pairs(unsigned char* dst, const unsigned char* src,
                                    const std::uint64_t* pre, std::uint64_t keep,
                                    std::uint64_t twice) {
        if constexpr (tildepack::HasPairSpreads<Block>) {
            return inside([&] {
                return Block::spread_pairs_store(dst, Block::load(src), pre, {'<', '1', '2', '3'},
                                                 keep, twice);
            });
        } else {
            return 0;
        }
    }
    static simd::BlockStep decode(const unsigned char* p, unsigned char* dst,
                                  tildeunpack::State& state,
                                  const tildeunpack::Settings& settings) {
        // As the program takes them: the common options fixed when
        // compiling, and -8 alone too (the program fixes it on AVX-512
        // alone; the blocks' logic is the same on every kernel).
        if (tildeunpack::block::PlainSettings::holds(settings))
            return decode_by(p, dst, state, settings, tildeunpack::block::PlainSettings{});
        if (!settings.utf8 && tildeunpack::block::EightBitSettings::holds(settings))
            return decode_by(p, dst, state, settings, tildeunpack::block::EightBitSettings{});
        return decode_by(p, dst, state, settings, settings);
    }
    template <class Options>
    static simd::BlockStep decode_by(const unsigned char* p, unsigned char* dst,
                                     tildeunpack::State& state,
                                     const tildeunpack::Settings& settings,
                                     const Options& options) {
        return inside([&] {
            if constexpr (tildeunpack::HasBlockCells<Block>) {
                if (settings.utf8)
                    return tildeunpack::decode_block_utf8<Block>(p, dst, state, options,
                                                                 hz::utf8::gb_cells());
            }
            return tildeunpack::decode_block<Block>(p, dst, state, options);
        });
    }
    static tildepack::BlockStep encode(const unsigned char* p, unsigned char* dst,
                                       tildepack::BlockState& state,
                                       const tildepack::Settings& settings,
                                       const tildepack::FoldRule& rule) {
        return inside([&] {
            return settings.fold
                       ? tildepack::encode_block<Block, true>(p, dst, state, settings, rule)
                       : tildepack::encode_block<Block, false>(p, dst, state, settings, rule);
        });
    }
    static simd::BlockStep convert(const unsigned char* p, unsigned char* dst,
                                   linepack::State& state) {
        return inside([&] { return linepack::convert_block<Block>(p, dst, state); });
    }
    static simd::BlockStep convert_line_end(const unsigned char* p, unsigned char* dst,
                                            linepack::State& state) {
        return inside([&] { return linepack::convert_line_end_block<Block>(p, dst, state); });
    }
    static std::uint64_t flagged(const unsigned char* src, const simd::FlagTable& table, int flag,
                                 bool whole_bytes) {
        if constexpr (simd::HasFlagTables<Block>) {
            return inside([&] {
                return Block::any(Block::flags_of(Block::load(src), table, whole_bytes), flag);
            });
        } else {
            return 0;
        }
    }
    static bool lane_sums(unsigned char* sums, unsigned char* maxima, const unsigned char* src) {
        if constexpr (tildepack::HasLaneSums<Block>) {
            return inside([&] {
                const typename Block::Bytes bytes = Block::load(src);
                const auto s = Block::sum_before(bytes), m = Block::max_up_to(bytes);
                std::memcpy(sums, &s, simd::block);
                std::memcpy(maxima, &m, simd::block);
                return true;
            });
        } else {
            return false;
        }
    }
    static BlockKernel describe() {
        return {std::string(Kernel::name),
                Kernel::runs_here(),
                compress,
                spread,
                append,
                tildepack::HasPairSpreads<Block> ? spread_pairs : nullptr,
                decode,
                tildeunpack::HasBlockCells<Block>,
                encode,
                convert,
                convert_line_end,
                simd::HasFlagTables<Block> ? flagged : nullptr,
                lane_sums};
    }
};

// The reference first, then every kernel of the list with a block path.
template <class... Kernel>
std::vector<BlockKernel> with_blocks(simd::KernelList<Kernel...>) {
    std::vector<BlockKernel> kernels{Entries<ScalarReference>::describe()};
    auto add = [&]<class K>(K) {
        if constexpr (!std::is_void_v<typename K::Block>) kernels.push_back(Entries<K>::describe());
    };
    (add(Kernel{}), ...);
    return kernels;
}

std::vector<BlockKernel> block_kernels() {
    return with_blocks(simd::Kernels{});
}

template <class F>
void for_every_block_kernel(F&& f) {
    for (const BlockKernel& k : block_kernels()) {
        if (!k.runs) continue;
        SCOPED_TRACE(k.name);
        f(k);
    }
}

// Room for a store's bound, and after it bytes that must stay as they are.
constexpr std::size_t guard = 64;
constexpr unsigned char guard_byte = 0xA5;

struct Room {
    explicit Room(std::size_t bound) : bytes(bound + guard, guard_byte), bound(bound) {}
    unsigned char* data() { return bytes.data(); }
    bool guard_intact() const {
        for (std::size_t k = bound; k < bytes.size(); ++k)
            if (bytes[k] != guard_byte) return false;
        return true;
    }
    std::string text(std::size_t n) const {
        return std::string(reinterpret_cast<const char*>(bytes.data()), n);
    }
    std::vector<unsigned char> bytes;
    std::size_t bound;
};

// The output of a run of blocks in one buffer, as a block may rewrite the
// byte before its own output; each block's bound is checked by bytes after
// it that must stay as they are.
class BlockOutput {
  public:
    BlockOutput(std::size_t input, std::size_t bound)
        : bytes_(4 * input + bound + guard + 1), bound_(bound) {}
    unsigned char* next() {
        std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(size_ + 1), bytes_.end(),
                  guard_byte);
        before_ = bytes_[size_];
        return bytes_.data() + size_ + 1;
    }
    // Whether the last block kept to its bound and left what came before it.
    bool took(std::ptrdiff_t produced) {
        for (std::size_t k = size_ + 1 + bound_; k < size_ + 1 + bound_ + guard; ++k)
            if (bytes_[k] != guard_byte) {
                std::fprintf(stderr, "guard %zu (size %zu)\n", k - size_ - 1, size_);
                return false;
            }
        if (bytes_[size_] != before_) {
            std::fprintf(stderr, "before\n");
            return false;
        }
        if (produced > 0) size_ += static_cast<std::size_t>(produced);
        return true;
    }
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(bytes_.data() + 1), size_);
    }

  private:
    std::vector<unsigned char> bytes_;  // from 1, so that the byte before the first block exists
    std::size_t bound_;
    std::size_t size_ = 0;
    unsigned char before_ = 0;
};

TEST(BlockMasks, UnitStartsPairEachStarterWithTheByteAfterIt) {
    std::mt19937_64 rng(1);
    for (int round = 0; round < 20000; ++round) {
        std::uint64_t starters = rng() & rng();
        if (round % 3 == 0) starters |= rng();
        std::uint64_t expected = 0;
        for (std::size_t k = 0; k < 64; ++k) {
            if (starters >> k & 1) {
                expected |= 1ULL << k;
                ++k;  // the byte after it is its second
            }
        }
        ASSERT_EQ(simd::unit_starts(starters), expected) << std::hex << starters;
    }
}

// Every entry of the tables, through each kernel, in every group of a block.
TEST(BlockKernels, CompressAndSpreadAgreeWithTheirDefinitionForEveryKey) {
    unsigned char src[simd::block], second[simd::block];
    for (std::size_t k = 0; k < simd::block; ++k) {
        src[k] = static_cast<unsigned char>('A' + k);
        second[k] = static_cast<unsigned char>(0x80 + k);
    }
    const BlockKernel reference = block_kernels().front();
    for_every_block_kernel([&](const BlockKernel& kernel) {
        for (std::uint64_t key = 0; key < 256; ++key) {
            const std::uint64_t keep = key * 0x0101010101010101ULL;
            Room want(simd::compress_bound), got(simd::compress_bound);
            std::size_t n = reference.compress(want.data(), src, keep);
            ASSERT_EQ(kernel.compress(got.data(), src, keep), n);
            ASSERT_EQ(got.text(n), want.text(n)) << key;
            ASSERT_TRUE(got.guard_intact());

            // Key bits 2j and 2j+1 for byte j of each group of 4.
            std::uint64_t pre = 0, twice = 0;
            for (std::size_t b = 0; b < simd::block; ++b) {
                pre |= (key >> (2 * (b % 4)) & 1) << b;
                twice |= (key >> (2 * (b % 4) + 1) & 1) << b;
            }
            Room want_spread(simd::spread_bound), got_spread(simd::spread_bound);
            n = reference.spread(want_spread.data(), src, pre, second, twice);
            ASSERT_EQ(kernel.spread(got_spread.data(), src, pre, second, twice), n);
            ASSERT_EQ(got_spread.text(n), want_spread.text(n)) << key;
            ASSERT_TRUE(got_spread.guard_intact());

            // Two bits of the key for each byte of a group of 4: how many
            // bytes follow it.
            std::uint64_t more[3] = {};
            for (std::size_t b = 0; b < simd::block; ++b)
                for (unsigned m = 0; m < (key >> (2 * (b % 4)) & 3); ++m)
                    more[m] |= 1ULL << b;
            unsigned char after[3 * simd::block];
            for (std::size_t k = 0; k < sizeof after; ++k)
                after[k] = static_cast<unsigned char>(k);
            Room want_append(simd::spread_bound), got_append(simd::spread_bound);
            n = reference.append(want_append.data(), src, more, after);
            ASSERT_EQ(kernel.append(got_append.data(), src, more, after), n);
            ASSERT_EQ(got_append.text(n), want_append.text(n)) << key;
            ASSERT_TRUE(got_append.guard_intact());
        }
    });
}

// Each of the 32 ways of a byte (three pairs, the byte, the byte again) at
// every byte of a block, beside each other way.
TEST(BlockKernels, SpreadOfPairsAgreesWithTheReferenceForEveryWayOfEachByte) {
    unsigned char src[simd::block];
    for (std::size_t k = 0; k < simd::block; ++k)
        src[k] = static_cast<unsigned char>('A' + k);
    const BlockKernel reference = block_kernels().front();
    ASSERT_NE(reference.spread_pairs, nullptr);
    for_every_block_kernel([&](const BlockKernel& kernel) {
        if (kernel.spread_pairs == nullptr) return;
        for (unsigned step = 1; step < 32; step += 2) {
            for (unsigned key = 0; key < 32; ++key) {
                std::uint64_t masks[5] = {};
                for (std::size_t b = 0; b < simd::block; ++b) {
                    const unsigned way = (key + step * static_cast<unsigned>(b)) % 32;
                    for (std::size_t m = 0; m < 5; ++m)
                        masks[m] |= static_cast<std::uint64_t>(way >> m & 1) << b;
                }
                Room want(simd::pairs_spread_bound), got(simd::pairs_spread_bound);
                const std::size_t n =
                    reference.spread_pairs(want.data(), src, masks, masks[3], masks[4]);
                ASSERT_EQ(kernel.spread_pairs(got.data(), src, masks, masks[3], masks[4]), n);
                ASSERT_EQ(got.text(n), want.text(n)) << step << " " << key;
                ASSERT_TRUE(got.guard_intact());
            }
        }
    });
}

// Every byte value in the four blocks of 0..255, each of a table's flag
// bits, read 7 bits and 8 bits wide.
TEST(BlockKernels, FlagLookUpsAgreeWithTheReferenceForEveryByte) {
    const BlockKernel reference = block_kernels().front();
    ASSERT_NE(reference.flagged, nullptr);
    const simd::FlagTable table =
        simd::make_flag_table([](int b) { return (b * 0x9D) ^ (b >> 3); });
    unsigned char bytes[256];
    for (std::size_t k = 0; k < sizeof bytes; ++k)
        bytes[k] = static_cast<unsigned char>(k);
    for_every_block_kernel([&](const BlockKernel& kernel) {
        if (kernel.flagged == nullptr) return;
        for (std::size_t at = 0; at < sizeof bytes; at += simd::block)
            for (int flag = 1; flag < 0x100; flag <<= 1)
                for (bool whole_bytes : {false, true})
                    ASSERT_EQ(kernel.flagged(bytes + at, table, flag, whole_bytes),
                              reference.flagged(bytes + at, table, flag, whole_bytes))
                        << at << " " << flag << " " << whole_bytes;
    });
}

// Bytes as a block's widths are (1 to 4) and as its line starts are
// (places up to 255 among zeros), where carries would cross bytes.
TEST(BlockKernels, LaneSumsAgreeWithTheReference) {
    std::mt19937 rng(7);
    const BlockKernel reference = block_kernels().front();
    for_every_block_kernel([&](const BlockKernel& kernel) {
        for (int round = 0; round < 2000; ++round) {
            unsigned char src[simd::block];
            for (auto& b : src)
                b = static_cast<unsigned char>(round % 2 == 0   ? 1 + rng() % 4
                                               : rng() % 4 == 0 ? rng() % 256
                                                                : 0);
            unsigned char want_sums[simd::block], want_maxima[simd::block];
            unsigned char sums[simd::block], maxima[simd::block];
            ASSERT_TRUE(reference.lane_sums(want_sums, want_maxima, src));
            if (!kernel.lane_sums(sums, maxima, src)) return;
            ASSERT_EQ(std::memcmp(sums, want_sums, simd::block), 0) << round;
            ASSERT_EQ(std::memcmp(maxima, want_maxima, simd::block), 0) << round;
        }
    });
}

TEST(BlockKernels, SpreadTableEntriesFollowTheirKey) {
    // Key 0b10'01: two bytes before byte 0, byte 1 twice.
    const simd::SpreadGroup group = simd::spread_groups[0b1001];
    EXPECT_EQ(group.length, 7);
    const unsigned char want[] = {simd::fill_lane, 4, 0, 1, 1, 2, 3};
    EXPECT_EQ(std::memcmp(group.control.data(), want, sizeof want), 0);
    EXPECT_EQ(simd::spread_groups[0xFF].length, 16);
    EXPECT_EQ(simd::compress_groups[0b1010'0001][2], 7);
}

// Pairs of random HZ: first bytes in first_min..first_max, second bytes in
// second_min..second_max, chosen `weight` times in the weights' sum.
struct PairRange {
    int first_min, first_max, second_min, second_max;
    unsigned weight;
};

const std::vector<PairRange> any_pair = {
    {hz::first_byte_min, hz::first_byte_max, hz::second_byte_min, hz::second_byte_max, 1}};
// For UTF-8: cells of characters of three bytes and of two, and now and
// then one without a character.
const std::vector<PairRange> character_pairs = {
    {0x30, 0x57, 0x21, 0x7E, 200},  // Hanzi
    {0x21, 0x21, 0x21, 0x7E, 8},    // symbols, some of two bytes
    {0x26, 0x26, 0x21, 0x38, 8},    // Greek capitals, of two bytes
    {0x27, 0x27, 0x51, 0x71, 8},    // Cyrillic small letters, of two bytes
    {0x28, 0x28, 0x21, 0x3A, 4},    // pinyin, of two bytes
    {0x2A, 0x2F, 0x21, 0x7E, 1},    // rows without a character
};

// Random HZ: text in both modes, with the escapes and byte values near the
// edges of the plain paths, its pairs from `pairs`; `noise` in 1000 of the
// pieces is malformed.
std::string random_hz(std::mt19937& rng, std::size_t length, unsigned noise,
                      const std::vector<PairRange>& pairs = any_pair) {
    std::string text;
    auto pick = [&](int lo, int hi) {
        return static_cast<char>(lo + static_cast<int>(rng() % (hi - lo + 1)));
    };
    unsigned weights = 0;
    for (const PairRange& range : pairs)
        weights += range.weight;
    auto pick_range = [&]() -> const PairRange& {
        if (pairs.size() == 1) return pairs[0];
        unsigned at = static_cast<unsigned>(rng() % weights);
        std::size_t k = 0;
        for (; at >= pairs[k].weight; ++k)
            at -= pairs[k].weight;
        return pairs[k];
    };
    while (text.size() < length) {
        if (rng() % 1000 < noise) {
            switch (rng() % 4) {
                case 0:
                    text += '~';
                    text += pick(0, 255);
                    break;
                case 1:
                    text += pick(0x80, 0xFF);
                    break;
                case 2:
                    text += "~{";
                    text += pick(0, 255);
                    text += pick(0, 255);
                    break;
                default:
                    text += pick(0, 255);
            }
            continue;
        }
        switch (rng() % 6) {
            case 0:
                text += "~~";
                break;
            case 1:
                text += rng() % 2 ? "~\n" : "\n";
                break;
            case 2:
            case 3: {
                text += "~{";
                for (unsigned n = rng() % 20; n > 0; --n) {
                    const PairRange& range = pick_range();
                    text += pick(range.first_min, range.first_max);
                    // A tilde as a second byte, where the range has it.
                    text += rng() % 8 == 0 && range.second_max == hz::second_byte_max
                                ? '~'
                                : pick(range.second_min, range.second_max);
                }
                if (rng() % 8 != 0) text += "~}";
                break;
            }
            default:
                for (unsigned n = rng() % 12; n > 0; --n)
                    text += rng() % 10 == 0 ? '{' : pick(0x20, 0x7D);
        }
    }
    return text;
}

struct Decoded {
    std::string text;
    long long errors;
};

Decoded decode_per_byte(std::string_view input, tildeunpack::Settings settings) {
    settings.path = hz::simd::Path::per_byte();
    hztest::StringSink messages;
    hz::Writer channel(messages);
    long long errors = 0;
    std::string text =
        hztest::run_over(input, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
            errors = tildeunpack::decode_hz(in, out, channel, settings).errors;
        });
    return {text, errors};
}

// The blocks a kernel takes from the start of `input`, then the per-byte
// routine from where they stop, in the mode they leave, must give what the
// per-byte routine gives for all of it; so for every starting offset.
// So for 8-bit text out, and for UTF-8 over cells of characters of two
// and three bytes and a few without one.
TEST(DecodeBlock, AgreesWithThePerByteRoutineFromEveryOffset) {
    const struct {
        bool utf8;
        const std::vector<PairRange>& pairs;
    } forms[] = {{false, any_pair}, {true, character_pairs}};
    std::mt19937 rng(18);
    for_every_block_kernel([&](const BlockKernel& kernel) {
        for (const auto& form : forms) {
            if (form.utf8 && !kernel.utf8_decode) continue;
            SCOPED_TRACE(form.utf8 ? "UTF-8" : "8-bit");
            const std::size_t bound =
                form.utf8 ? tildeunpack::decode_utf8_block_bound : tildeunpack::decode_block_bound;
            std::size_t taken = 0;
            for (int round = 0; round < 300; ++round) {
                tildeunpack::Settings settings;
                settings.eight_bit = round % 5 == 1;
                settings.lf_to_cr = round % 3 == 1;
                settings.keep_breaks = round % 4 == 2;
                settings.utf8 = form.utf8;
                const std::string input =
                    random_hz(rng, 64 * 5 + rng() % 64, round % 2 ? 0 : 1 + rng() % 30, form.pairs);
                for (std::size_t offset = 0; offset < 64; ++offset) {
                    for (Mode mode : {Mode::ascii, Mode::gb}) {
                        const std::string_view stream = std::string_view(input).substr(offset);
                        auto opening = [](Mode m) {
                            return std::string(m == Mode::gb ? "~{" : "");
                        };
                        const Decoded expected =
                            decode_per_byte(opening(mode) + std::string(stream), settings);

                        tildeunpack::State state{mode};
                        BlockOutput output(stream.size(), bound);
                        std::size_t at = 0;
                        long long high = 0;
                        while (stream.size() - at >= simd::block + tildeunpack::decode_read_past) {
                            const auto* p =
                                reinterpret_cast<const unsigned char*>(stream.data() + at);
                            const tildeunpack::State before = state;
                            const simd::BlockStep step =
                                kernel.decode(p, output.next(), state, settings);
                            ASSERT_TRUE(output.took(static_cast<std::ptrdiff_t>(step.written)));
                            if (step.taken == simd::Taken::no) {
                                ASSERT_EQ(step.written, 0u);
                                ASSERT_EQ(state.mode, before.mode);
                                ASSERT_EQ(state.skip, before.skip);
                                ASSERT_EQ(state.high_bit_bytes, before.high_bit_bytes);
                                break;
                            }
                            ASSERT_EQ(step.took, simd::block);
                            for (std::size_t k = before.skip; k < simd::block + state.skip; ++k)
                                high += !settings.eight_bit &&
                                        static_cast<unsigned char>(stream[at + k]) >= 0x80;
                            at += simd::block;
                            ++taken;
                        }
                        at += state.skip;
                        const std::string text = output.text();
                        const Decoded rest = decode_per_byte(
                            opening(state.mode) + std::string(stream.substr(at)), settings);
                        ASSERT_EQ(hztest::hex(text + rest.text), hztest::hex(expected.text))
                            << "offset " << offset << ", input " << hztest::hex(stream);
                        ASSERT_EQ(rest.errors, expected.errors);
                        ASSERT_EQ(state.high_bit_bytes, high);
                    }
                }
            }
            // Most clean blocks go through.
            EXPECT_GT(taken, 20000u);
        }
    });
}

// Random 8-bit text: ASCII with tildes, CRs and lines of every length, GB
// characters, and lead bytes with an ASCII second byte.
std::string random_gb(std::mt19937& rng, std::size_t length) {
    std::string text;
    const unsigned line = 10 + rng() % 120;
    unsigned column = 0;
    auto pick = [&](int lo, int hi) {
        return static_cast<char>(lo + static_cast<int>(rng() % (hi - lo + 1)));
    };
    while (text.size() < length) {
        switch (rng() % 8) {
            case 0:
                text += rng() % 2 ? '~' : '\r';
                break;
            case 1:
                text += pick(0x80, 0xFF);
                text += pick(0, 0xFF);
                break;
            case 2:
            case 3:
            case 4:
                for (unsigned n = 1 + rng() % 12; n > 0; --n) {
                    text += pick(0xA1, 0xF7);
                    text += pick(0xA1, 0xFE);
                }
                break;
            default:
                for (unsigned n = rng() % 10; n > 0; --n)
                    text += pick(0x20, 0x7D);
        }
        if (text.size() - column > line) {
            text += '\n';
            column = static_cast<unsigned>(text.size());
        }
    }
    return text;
}

struct Encoded {
    std::string text;
    long long outside;
};

Encoded encode_per_byte(std::string_view input, tildepack::Settings settings) {
    settings.path = hz::simd::Path::per_byte();
    long long outside = 0;
    std::string text =
        hztest::run_over(input, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
            outside = tildepack::encode_hz(in, out, settings);
        });
    return {text, outside};
}

// Text that leaves the encoder in `mode` at `column` with nothing due, and
// the length of its output there (before the closing "~}").
std::pair<std::string, std::size_t> leading_to(Mode mode, long long column,
                                               const tildepack::Settings& settings) {
    std::string text = mode == Mode::gb
                           ? std::string(static_cast<std::size_t>(column - 4), 'a') + "\xB0\xA1"
                           : std::string(static_cast<std::size_t>(column), 'a');
    std::size_t written = encode_per_byte(text, settings).text.size() - (mode == Mode::gb ? 2 : 0);
    return {text, written};
}

// The blocks a kernel takes from the start of `stream`, entered in `mode`
// at `column`, then the per-byte routine from where they stop, must give
// what the per-byte routine gives for all of it; adds the blocks taken.
void expect_blocks_encode_as_the_rules(const BlockKernel& kernel, std::string_view stream,
                                       const tildepack::Settings& settings, Mode mode,
                                       long long column, std::size_t& taken) {
    const tildepack::FoldRule rule(settings.max_line_length);
    auto [lead, skip] = leading_to(mode, column, settings);
    const Encoded whole = encode_per_byte(lead + std::string(stream), settings);
    const std::string expected = whole.text.substr(skip);

    tildepack::BlockState state{mode, false, column, 0};
    BlockOutput output(stream.size(), tildepack::encode_block_bound);
    std::size_t at = 0;
    while (stream.size() - at >= simd::block + tildepack::encode_read_past) {
        const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
        const tildepack::BlockStep step = kernel.encode(p, output.next(), state, settings, rule);
        ASSERT_TRUE(output.took(static_cast<std::ptrdiff_t>(step.written)));
        ASSERT_LE(step.took, simd::block);
        at += step.took;
        ++taken;
    }
    at += state.skip;
    const std::string text = output.text();
    if (!settings.fold) state.column = state.mode == Mode::gb ? 4 : 0;
    auto [lead_rest, skip_rest] = leading_to(state.mode, state.column, settings);
    const Encoded rest = encode_per_byte(lead_rest + std::string(stream.substr(at)), settings);
    ASSERT_EQ(hztest::hex(text + rest.text.substr(skip_rest)), hztest::hex(expected))
        << "fold " << settings.fold << " at " << settings.max_line_length << ", input "
        << hztest::hex(stream);
    ASSERT_EQ(state.outside + rest.outside, whole.outside);
}

TEST(EncodeBlock, AgreesWithThePerByteRoutineFromEveryOffset) {
    std::mt19937 rng(81);
    for_every_block_kernel([&](const BlockKernel& kernel) {
        std::size_t taken = 0;
        for (int round = 0; round < 300; ++round) {
            tildepack::Settings settings;
            settings.cr_to_lf = round % 3 == 1;
            settings.fold = round % 2 == 1;
            const int lengths[] = {7, 10, 20, 77, 77, 200};
            settings.max_line_length = lengths[rng() % 6];
            const std::string input = random_gb(rng, 64 * 5 + rng() % 64);
            for (std::size_t offset = 0; offset < 64; ++offset) {
                for (Mode mode : {Mode::ascii, Mode::gb}) {
                    long long column = 0;
                    const long long widest = settings.max_line_length - 6;
                    if (settings.fold) {
                        if (mode == Mode::gb && widest < 4) continue;
                        long long least = mode == Mode::gb ? 4 : 0;
                        column = least + static_cast<long long>(
                                             rng() % static_cast<unsigned>(widest - least + 1));
                    } else if (mode == Mode::gb) {
                        column = 4;
                    }
                    SCOPED_TRACE(offset);
                    ASSERT_NO_FATAL_FAILURE(expect_blocks_encode_as_the_rules(
                        kernel, std::string_view(input).substr(offset), settings, mode, column,
                        taken));
                }
            }
        }
        EXPECT_GT(taken, 20000u);
    });
}

// Each piece at every place of a block, among ASCII and among characters,
// in both modes: the units a kernel writes in a form of their own.
TEST(EncodeBlock, AgreesWithThePerByteRoutineOnEachPieceAtEveryPlace) {
    const std::string_view pieces[] = {
        "\xB0\xA1~",           // a tilde after a run: "~}~~", four slots
        "\xB0\xA1~~\xB0\xA1",  // two, and a run after them
        "~\xB0\xA1~",          // a run between tildes
        "\xB0",                // a lead, paired with what follows it
        "\xB0\xA1\xFF\xA1",    // a pair outside GB 2312 after one in it
        "\xB0\x41",            // a pair with an ASCII second byte
    };
    for_every_block_kernel([&](const BlockKernel& kernel) {
        std::size_t taken = 0;
        for (std::string_view piece : pieces) {
            for (std::size_t place = 0; place < 2 * simd::block; ++place) {
                for (const char* around : {"a", "\xC1\xA2"}) {
                    std::string input;
                    while (input.size() < place)
                        input += around;
                    input.resize(place);  // half a pair where the place is odd
                    input += piece;
                    while (input.size() < 3 * simd::block + 1)
                        input += around;
                    for (Mode mode : {Mode::ascii, Mode::gb}) {
                        tildepack::Settings settings;
                        SCOPED_TRACE(place);
                        ASSERT_NO_FATAL_FAILURE(expect_blocks_encode_as_the_rules(
                            kernel, input, settings, mode, mode == Mode::gb ? 4 : 0, taken));
                    }
                }
            }
        }
    });
}

// Folds inside blocks: each piece at every place of a block, among ASCII
// and among characters, entered at columns that move the folds over every
// byte of the block; short maximums put several folds in one block, more
// than a block goes on past.
TEST(EncodeBlock, FoldsAgreeWithThePerByteRoutineAtEveryPlace) {
    struct Case {
        int max_line_length;
        bool cr_to_lf;
        std::string_view piece;
    };
    const Case cases[] = {
        {7, false, "a"},               // a fold every few bytes
        {10, false, "~"},              // a tilde at the fold: "~~" kept whole
        {10, false, "\xB0\xA1~"},      // a tilde after a run, "~}~~"
        {20, false, "\xB0\xA1"},       // a character opening a run at the fold
        {20, false, "a\n\xB0\xA1\n"},  // LFs that end lines before and after folds
        {20, true, "\r\r\n"},          // CRs that end lines under -n
        {10, false, "\n\n"},           // lines of ASCII alone, folded by their count
        {77, false, "\xB0"},           // a lead paired with what follows it
        // Folds one after the other on lines of characters, of ASCII and
        // of both, and the lines after an LF that follows them.
        {10, false, "\xB0\xA1\xB0\xA1\n"},
        {20, false,
         "~\xB0\xA1"
         "a\n\n"},
        {76, false, "\xB0\xA1~\n"},
        {200, false, "a\xB0\xA1"},
        // Lines longer than a byte counts, folded from columns near their
        // end.
        {300, false, "a\xB0\xA1~"},
        {1000, false, "\xB0\xA1\n"},
    };
    for_every_block_kernel([&](const BlockKernel& kernel) {
        std::size_t taken = 0;
        for (const Case& c : cases) {
            tildepack::Settings settings;
            settings.fold = true;
            settings.max_line_length = c.max_line_length;
            settings.cr_to_lf = c.cr_to_lf;
            const long long widest = c.max_line_length - 6;
            for (std::size_t place = 0; place <= simd::block; ++place) {
                for (const char* around : {"a", "\xC1\xA2"}) {
                    std::string input;
                    while (input.size() < place)
                        input += around;
                    input.resize(place);
                    input += c.piece;
                    while (input.size() < 3 * simd::block + 1)
                        input += around;
                    for (Mode mode : {Mode::ascii, Mode::gb}) {
                        const long long least = mode == Mode::gb ? 4 : 0;
                        // Every column, or some 16 across a long line.
                        const long long step = 1 + (widest - least) / 16;
                        for (long long column = least; column <= widest; column += step) {
                            SCOPED_TRACE(testing::Message() << c.max_line_length << " at " << place
                                                            << " from " << column);
                            ASSERT_NO_FATAL_FAILURE(expect_blocks_encode_as_the_rules(
                                kernel, input, settings, mode, column, taken));
                        }
                    }
                }
            }
        }
    });
}

// Random zW text: zW lines of pairs with in-line marks (or, without
// `marks`, longer lines of pairs alone), ending at a pair boundary or after
// one more byte, and lines of ASCII text among them.
std::string random_zw(std::mt19937& rng, std::size_t length, unsigned plain_lines,
                      bool marks = true) {
    std::string text;
    auto pick = [&](int lo, int hi) {
        return static_cast<char>(lo + static_cast<int>(rng() % (hi - lo + 1)));
    };
    const char odd[] = {' ', '#', '~', 'z', 'W', '\n', '\r'};
    while (text.size() < length) {
        if (rng() % 100 < plain_lines) {
            text += rng() % 3 == 0 ? "z" : "";
            for (unsigned n = rng() % 60; n > 0; --n)
                text += rng() % 8 == 0 ? '~' : pick(0x20, 0x7D);
            text += '\n';
            continue;
        }
        text += "zW";
        for (unsigned n = marks ? rng() % 50 : 20 + rng() % 20; n > 0; --n) {
            switch (marks ? rng() % 8 : 7) {
                case 0:
                    text += "# ";
                    break;
                case 1:
                    text += ' ';
                    text += rng() % 3 == 0 ? odd[rng() % 5] : pick(0x21, 0x7E);
                    break;
                case 2:
                    text += odd[rng() % 7];
                    text += odd[rng() % 7];
                    break;
                default:
                    text += pick(0x21, 0x7E);
                    text += pick(0x21, 0x7E);
            }
            if (text.back() == '\n') break;
        }
        if (text.back() != '\n') {
            if (rng() % 2) text += rng() % 2 ? '#' : pick(0x21, 0x7E);
            text += '\n';
        }
    }
    return text;
}

std::string convert_per_byte(std::string_view input) {
    return hztest::run_over(input, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
        linepack::convert_zw(in, out, {.path = hz::simd::Path::per_byte()});
    });
}

// Blocks from every offset of `input` and each opening state by `convert`,
// or by `otherwise` where it refuses one (where there is `otherwise`), and
// the rest by the per-byte routine, against the per-byte routine on the
// whole.
void expect_blocks_convert_as_the_rules(decltype(BlockKernel::convert) convert,
                                        decltype(BlockKernel::convert) otherwise,
                                        std::string_view input, std::size_t& taken) {
    for (std::size_t offset = 0; offset < 64; ++offset) {
        // A zW line begun before, a line start, or a line of text begun.
        for (int start = 0; start < 3; ++start) {
            const std::string_view stream = input.substr(offset);
            auto opening = [](const linepack::State& s) {
                return std::string(s.mode == Mode::gb ? "zW" : s.at_line_start ? "" : "x");
            };
            linepack::State state{start == 0 ? Mode::gb : Mode::ascii, start == 1};
            const std::string lead = opening(state);
            const std::string expected =
                convert_per_byte(lead + std::string(stream)).substr(lead.size());

            BlockOutput output(stream.size(), linepack::convert_block_bound);
            std::size_t at = 0;
            while (stream.size() - at >= simd::block + linepack::convert_read_past) {
                const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
                const linepack::State before = state;
                simd::BlockStep step = convert(p, output.next(), state);
                if (otherwise != nullptr && step.taken == simd::Taken::no) {
                    ASSERT_TRUE(state.mode == before.mode &&
                                state.at_line_start == before.at_line_start &&
                                state.second == before.second);
                    step = otherwise(p, output.next(), state);
                } else {
                    ++taken;
                }
                ASSERT_TRUE(output.took(static_cast<std::ptrdiff_t>(step.written)));
                ASSERT_NE(step.taken, simd::Taken::no);
                ASSERT_EQ(step.took, simd::block);
                at += simd::block;
            }
            std::string text = output.text();
            if (state.second != linepack::Second::none)
                linepack::finish_second(state, static_cast<unsigned char>(stream[at++]),
                                        [&](int b) { text += static_cast<char>(b); });
            const std::string rest_lead = opening(state);
            const std::string rest = convert_per_byte(rest_lead + std::string(stream.substr(at)))
                                         .substr(rest_lead.size());
            ASSERT_EQ(hztest::hex(text + rest), hztest::hex(expected))
                << "offset " << offset << ", input " << hztest::hex(stream);
        }
    }
}

TEST(ConvertBlock, AgreesWithThePerByteRoutineFromEveryOffset) {
    std::mt19937 rng(3);
    for_every_block_kernel([&](const BlockKernel& kernel) {
        std::size_t taken = 0;
        for (int round = 0; round < 300; ++round) {
            const std::string input = random_zw(rng, 64 * 5 + rng() % 64, round % 3 == 0 ? 20 : 0);
            ASSERT_NO_FATAL_FAILURE(
                expect_blocks_convert_as_the_rules(kernel.convert, nullptr, input, taken));
        }
        EXPECT_GT(taken, 20000u);
    });
}

// Lines of pairs alone, long and short, ending at a pair boundary or after
// one more byte, "#" or not, and lines of text among them; a block the
// line ends' block refuses by convert_block, so that it goes on from the
// states that one leaves.
TEST(ConvertBlock, LineEndBlocksAgreeWithThePerByteRoutineFromEveryOffset) {
    std::mt19937 rng(5);
    for_every_block_kernel([&](const BlockKernel& kernel) {
        std::size_t taken = 0;
        for (int round = 0; round < 300; ++round) {
            const std::string input =
                random_zw(rng, 64 * 5 + rng() % 64, round % 3 == 0 ? 10 : 0, false);
            ASSERT_NO_FATAL_FAILURE(expect_blocks_convert_as_the_rules(
                kernel.convert_line_end, kernel.convert, input, taken));
        }
        EXPECT_GT(taken, 20000u);
    });
}

}  // namespace
