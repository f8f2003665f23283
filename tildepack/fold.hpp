// The fold rule of the encoder, which both the per-byte routine and the bulk
// step ask: how much room each kind of item must leave on an output line.
#pragma once

#include <cstddef>

namespace tildepack {

// What comes next on the output line.
enum class Item {
    ascii,       // an ASCII byte other than a tilde, LF and CR included
    tilde,       // a tilde, written doubled
    gb_in_run,   // a character inside a run
    gb_new_run,  // a character that opens a run with "~{"
};

// The room an item must find: a fold is due before it when the column is
// past max - margin. It keeps every line, escapes and the marker counted,
// within the maximum.
constexpr int margin(Item item) {
    switch (item) {
        case Item::ascii:
            return 2;  // the byte and a marker after it
        case Item::tilde:
            return 3;  // two tildes and a marker
        case Item::gb_in_run:
            return 5;  // the pair, "~}" and a marker
        case Item::gb_new_run:
            return 7;  // "~{", the pair, "~}" and a marker
    }
    return 0;
}

class FoldRule {
  public:
    constexpr explicit FoldRule(long long max_line_length) : max_(max_line_length) {}

    // The last column at which `item` may begin.
    constexpr long long last_column(Item item) const { return max_ - margin(item); }
    constexpr bool due(long long column, Item item) const { return column > last_column(item); }

    // Items that runs are made of: ASCII bytes, or characters in a run.
    static constexpr long long width(Item item) { return item == Item::gb_in_run ? 2 : 1; }
    // Whether a run of `bytes` bytes of such items, from `column`, needs no fold.
    constexpr bool fits(long long column, std::size_t bytes, Item item) const {
        return column + static_cast<long long>(bytes) - width(item) <= last_column(item);
    }
    // The longest such run from `column` that needs no fold, in bytes.
    constexpr std::size_t room(long long column, Item item) const {
        if (due(column, item)) return 0;
        return static_cast<std::size_t>((last_column(item) - column) / width(item) + 1) *
               static_cast<std::size_t>(width(item));
    }

  private:
    long long max_;
};

static_assert(FoldRule(10).room(0, Item::ascii) == 9);
static_assert(FoldRule(10).room(0, Item::gb_in_run) == 6);
static_assert(FoldRule(10).due(4, Item::gb_new_run) && !FoldRule(10).due(3, Item::gb_new_run));

}  // namespace tildepack
