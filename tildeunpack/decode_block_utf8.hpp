// The decoder's block path for UTF-8 output: the masks and the plan of the
// 8-bit block (decode_block.hpp), each valid pair's cell found at once and
// the text written with it (utf8/block_cells.hpp): an ASCII byte writes
// itself, a pair's first byte its character's first two bytes, its second
// byte the third if there is one, and an escape's dropped bytes nothing
// (after the block, the third byte of a pair across its end). It refuses, besides
// what the 8-bit block refuses, a block with a cell without a character
// and, under -8, one with a byte of 0x80 or above in ASCII mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "hzformat/hz.hpp"
#include "simd/block.hpp"
#include "simd/driver.hpp"
#include "tildeunpack/decode.hpp"
#include "tildeunpack/decode_block.hpp"
#include "utf8/block_cells.hpp"
#include "utf8/cells.hpp"

namespace tildeunpack {

// A block writes at most three bytes for each two, and its store reaches
// past what it keeps.
inline constexpr std::size_t decode_utf8_block_bound =
    3 * hz::simd::block / 2 + hz::utf8::block_store_slack;

template <class Block>
concept HasBlockCells = requires {
    &hz::utf8::BlockCells<Block>::find;
};

// The block kernel that writes UTF-8 on `Kernel`: its own where it has one
// and takes every block, else none. Without a lookup of its own a block
// measured 3 to 4 times slower than the runs' lanes; the reference's logic
// is held to the rules by the tests all the same.
template <class Kernel>
using Utf8Block = std::conditional_t<Kernel::uses.decode == hz::simd::Blocks::always &&
                                         HasBlockCells<typename Kernel::Block>,
                                     typename Kernel::Block, void>;

// Decodes the block at p into dst, which has `decode_utf8_block_bound`
// bytes of room, in UTF-8 from `cells` (utf8::gb_cells()), as
// decode_block_by() does.
template <class Block, class Options>
HZ_ALWAYS_INLINE hz::simd::BlockStep decode_block_utf8(const unsigned char* p, unsigned char* dst,
                                                       State& state, const Options& settings,
                                                       const hz::utf8::Cell* cells) {
    namespace simd = hz::simd;
    using Cells = hz::utf8::BlockCells<Block>;
    return decode_block_by<Block>(
        p, block::masks_of<Block>(p, settings), dst, state, settings,
        [&](const auto& v, const auto& after, const block::Plan& plan,
            unsigned char* to) HZ_ALWAYS_INLINE_LAMBDA {
            const std::uint64_t ascii = plan.kept & ~plan.gb;
            // Without -8 every byte is below 0x80 here.
            if (settings.eight_bit && (Block::tops(v) & ascii) != 0) return block::refused;
            const std::uint64_t firsts = simd::unit_starts(plan.gb);
            const auto found = Cells::find(
                cells, plan.crs != 0 ? Block::xor_where(v, plan.crs, hz::lf ^ hz::cr) : v, after,
                firsts);
            if (!found.all_characters) return block::refused;
            const std::size_t produced = Cells::store(to, found, ascii | firsts, firsts);
            // A pair across the end writes its character's third byte
            // after the block, if it has one.
            const bool pair_across = (firsts >> 63) != 0;
            to[produced] = static_cast<unsigned char>(pair_across ? found.last_third : plan.extra);
            return produced + (pair_across ? (found.three >> 63) != 0 : plan.extra_kept);
        });
}

}  // namespace tildeunpack
