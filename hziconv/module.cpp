// The gconv entry points of the HZ-GB-2312 converter: they translate the
// steps of step.hpp to the protocol of <gconv.h> and pass the output on to
// the next step of the chain. No rule of HZ is spelt here.
#include <gconv.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "hziconv/step.hpp"

namespace {

using hziconv::Progress;
using hziconv::Result;
using hziconv::State;

using hziconv::Form;

// A step's direction and the form on its other side.
struct Direction {
    bool encoding;
    Form form;

    Progress step(State& state, const unsigned char* src, const unsigned char* src_end,
                  unsigned char* dst, unsigned char* dst_end, bool at_end) const {
        return encoding ? hziconv::encode_step(state, src, src_end, dst, dst_end, at_end, form)
                        : hziconv::decode_step(state, src, src_end, dst, dst_end, at_end, form);
    }
    std::size_t skip(State& state, const unsigned char* src, const unsigned char* src_end) const {
        return encoding ? hziconv::encode_skip(state, src, src_end, form)
                        : hziconv::decode_skip(state, src, src_end);
    }
};

// The other side of each form's steps, by glibc's name for it, and the
// longest unit of that side.
struct Other {
    const char* name;
    Form form;
    std::size_t min_unit, max_unit;
};
constexpr Other others[] = {
    {"INTERNAL", Form::internal, 4, 4},
    {"EUC-CN//", Form::gb, 1, 2},
    {"ISO-10646/UTF8/", Form::utf8, 1, 4},
};
constexpr Direction decodings[] = {{false, Form::internal}, {false, Form::gb}, {false, Form::utf8}};
constexpr Direction encodings[] = {{true, Form::internal}, {true, Form::gb}, {true, Form::utf8}};

// The shift state lives in the descriptor's state object, which the host
// zeroes for a new or reset descriptor: zero is ASCII mode, 1 GB mode, 2 GB
// mode in a run with no pair yet.
State load(const __mbstate_t* statep) {
    return {statep->__count == 0 ? hz::Mode::ascii : hz::Mode::gb, statep->__count == 2};
}
void store(__mbstate_t* statep, State state) {
    statep->__count = state.mode == hz::Mode::ascii ? 0 : state.run_empty ? 2 : 1;
}

int status_of(Result result) {
    switch (result) {
        case Result::done:
            return __GCONV_EMPTY_INPUT;
        case Result::output_full:
            return __GCONV_FULL_OUTPUT;
        case Result::cut:
            return __GCONV_INCOMPLETE_INPUT;
        case Result::malformed:
            break;
    }
    return __GCONV_ILLEGAL_INPUT;
}

// The conversion function of the step after this one. glibc keeps that of a
// step loaded from a module in its pointer-guarded form (ptr ^ guard,
// rotated left by 0x11 bits on x86_64, the guard at %fs:0x30); a built-in
// step's is plain. x32 also defines __x86_64__ but guards with another
// rotation and offset: it is refused with the other targets.
__gconv_fct next_function(const __gconv_step* next) {
    if (next->__shlib_handle == nullptr) return next->__fct;
#if defined(__x86_64__) && defined(__LP64__)
    std::uintptr_t value = reinterpret_cast<std::uintptr_t>(next->__fct);
    std::uintptr_t guard;
    __asm__("movq %%fs:0x30, %0" : "=r"(guard));
    value = (value >> 0x11 | value << (64 - 0x11)) ^ guard;
    return reinterpret_cast<__gconv_fct>(value);
#else
#error "the pointer guard of glibc on this architecture is not known"
#endif
}

struct Filled {
    const unsigned char* in;
    unsigned char* out;
    int status;
    std::size_t skipped;
};

// Runs the step from `in` into [out, out_end); with `ignore` each malformed
// unit is passed over and counted, and the step goes on.
Filled fill(const Direction& direction, State& state, const unsigned char* in,
            const unsigned char* in_end, unsigned char* out, unsigned char* out_end, bool ignore) {
    std::size_t skipped = 0;
    for (;;) {
        Progress progress = direction.step(state, in, in_end, out, out_end, false);
        in += progress.consumed;
        out += progress.produced;
        if (progress.result != Result::malformed || !ignore)
            return {in, out, status_of(progress.result), skipped};
        in += direction.skip(state, in, in_end);
        ++skipped;
    }
}

// The reset call: the encoder's closing "~}" (do_flush 1) or a silent
// return to the initial state (do_flush 2), passed down the chain.
int flush(const Direction& direction, __gconv_step* step, __gconv_step_data* data,
          unsigned char** outbufstart, std::size_t* irreversible, int do_flush,
          int consume_incomplete) {
    State state = load(data->__statep);
    const State before = state;
    unsigned char* const start = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    unsigned char* out = start;
    if (do_flush == 1) {
        Progress progress = direction.step(state, nullptr, nullptr, out, data->__outbufend, true);
        if (progress.result != Result::done) return status_of(progress.result);
        out += progress.produced;
    }
    store(data->__statep, State{});
    if (outbufstart != nullptr) {
        *outbufstart = out;
        return __GCONV_OK;
    }
    if ((data->__flags & __GCONV_IS_LAST) != 0) {
        data->__outbuf = out;
        return __GCONV_OK;
    }
    __gconv_fct next = next_function(step + 1);
    if (out != start) {
        const unsigned char* taken = start;
        int result =
            next(step + 1, data + 1, &taken, out, nullptr, irreversible, 0, consume_incomplete);
        if (result != __GCONV_EMPTY_INPUT) {
            if (taken != out) store(data->__statep, before);  // the reset is made again
            return result;
        }
    }
    return next(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush,
                consume_incomplete);
}

}  // namespace

extern "C" {

// The converter's state lives in the descriptor and its direction in
// step->__data, so one loaded module serves any number of descriptors on any
// threads. consume_incomplete (asked only when a locale's own charset is
// converted, which HZ never is) is not honoured: a cut unit is left unread.
__attribute__((visibility("default"))) int gconv(__gconv_step* step, __gconv_step_data* data,
                                                 const unsigned char** inptrp,
                                                 const unsigned char* inend,
                                                 unsigned char** outbufstart,
                                                 std::size_t* irreversible, int do_flush,
                                                 int consume_incomplete) {
    const Direction& direction = *static_cast<const Direction*>(step->__data);
    if (do_flush != 0)
        return flush(direction, step, data, outbufstart, irreversible, do_flush,
                     consume_incomplete);

    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    const bool keeps_output = outbufstart != nullptr || (data->__flags & __GCONV_IS_LAST) != 0;
    unsigned char* const start = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    unsigned char* const end = data->__outbufend;
    State state = load(data->__statep);
    const unsigned char* in = *inptrp;
    bool skipped = false;
    int status;
    for (;;) {
        const State before = state;
        const unsigned char* const from = in;
        Filled filled = fill(direction, state, from, inend, start, end, ignore);
        in = filled.in;
        status = filled.status;
        if (keeps_output) {
            if (outbufstart != nullptr)
                *outbufstart = filled.out;
            else
                data->__outbuf = filled.out;
        } else if (filled.out != start) {
            const unsigned char* taken = start;
            int result = next_function(step + 1)(step + 1, data + 1, &taken, filled.out, nullptr,
                                                 irreversible, 0, consume_incomplete);
            if (result != __GCONV_EMPTY_INPUT) {
                if (taken != filled.out) {
                    // The next step stopped inside this one's output: convert
                    // again only as far as it took, so that the input and
                    // the state stand where that output ends.
                    state = before;
                    filled = fill(direction, state, from, inend, start,
                                  const_cast<unsigned char*>(taken), ignore);
                    in = filled.in;
                }
                status = result;
            }
        }
        *irreversible += filled.skipped;
        skipped = skipped || filled.skipped != 0;
        // Output full with everything passed on: the buffer is free again.
        if (status != __GCONV_FULL_OUTPUT || keeps_output || filled.out == start) break;
    }
    ++data->__invocation_counter;
    store(data->__statep, state);
    *inptrp = in;
    // As glibc's own converters do: a conversion that passed over malformed
    // input ends in EILSEQ once all of it is read.
    if (skipped && status == __GCONV_EMPTY_INPUT) return __GCONV_ILLEGAL_INPUT;
    return status;
}

__attribute__((visibility("default"))) int gconv_init(__gconv_step* step) {
    static constexpr const char* hz_name = "HZ-GB-2312//";
    const bool from_hz = std::strcmp(step->__from_name, hz_name) == 0;
    if (!from_hz && std::strcmp(step->__to_name, hz_name) != 0) return __GCONV_NOCONV;
    const char* other_name = from_hz ? step->__to_name : step->__from_name;
    std::size_t which = 0;
    while (which < std::size(others) && std::strcmp(others[which].name, other_name) != 0)
        ++which;
    if (which == std::size(others)) return __GCONV_NOCONV;
    const Other& other = others[which];
    step->__data = const_cast<Direction*>(from_hz ? &decodings[which] : &encodings[which]);
    // An HZ unit is 1 to 4 bytes (the empty run "~{~}" is one) and gives at
    // most one character; a character gives up to 4 bytes of HZ ("~{" and a
    // pair, or "~}~~").
    step->__min_needed_from = from_hz ? 1 : static_cast<int>(other.min_unit);
    step->__max_needed_from = from_hz ? 4 : static_cast<int>(other.max_unit);
    step->__min_needed_to = from_hz ? static_cast<int>(other.min_unit) : 1;
    step->__max_needed_to = from_hz ? static_cast<int>(other.max_unit) : 4;
    step->__stateful = 1;
    return __GCONV_OK;
}

__attribute__((visibility("default"))) void gconv_end(__gconv_step*) {}

}  // extern "C"
