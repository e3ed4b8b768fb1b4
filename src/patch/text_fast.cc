// Performance-critical: nearly every byte of a large text patch file is
// read here. The rules are those of text_reader.cc; each step below only
// finds faster what the plain reader would find there.
#include "patch/text_fast.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "common/tables.h"
#include "patch/text_scan.h"

static constexpr std::size_t WORD = SCAN_WORD;
static constexpr std::size_t BUFFER_SIZE = sizeof(text_buffer::bytes);
// Numbers of up to 16 digits are read in one step, exactly.
static constexpr std::size_t FAST_DIGITS = 16;

static_assert(TEXT_LEAD >= 16 && TEXT_LEAD % WORD == 0 && TEXT_TAIL >= WORD);

// Bit i of word w stands for the byte of the buffer at WORD * w + i.
using bit_map = std::array<std::uint64_t, BUFFER_SIZE / WORD>;

namespace {

// Which bytes of the buffer are digits, and which are line breaks: found
// once for each fill, so that lines and numbers are found by their bits.
struct bit_maps {
    bit_map digits;
    bit_map breaks;
    unsigned long long fill;  // of the buffer they were made from
    bool made;
};

// A line that the buffer holds up to its line break, from its first byte
// as the plain reader's read_line finds it.
struct span {
    std::size_t start;
    std::size_t stop;
};

}  // namespace

static bit_maps maps;
// The buffer of the call under way, and the end of its data.
static const unsigned char* buf;
static std::size_t len;

static void make_maps(const text_buffer& in)
{
    if (maps.made && maps.fill == in.fill)
        return;
    std::size_t to = in.end - in.end % WORD + WORD;
    scan_words(in.bytes.data() + TEXT_LEAD, (to - TEXT_LEAD) / WORD,
               maps.digits.data() + TEXT_LEAD / WORD,
               maps.breaks.data() + TEXT_LEAD / WORD);
    maps.fill = in.fill;
    maps.made = true;
}

// The index of the lowest bit set.
static std::size_t low_zeros(std::uint64_t bits)
{
    return static_cast<unsigned>(std::countr_zero(bits));
}

// next_bit past the word that holds p.
static std::size_t next_bit_after_word(const bit_map& map, std::size_t p,
                                       std::size_t limit)
{
    for (std::size_t w = p / WORD + 1; WORD * w < limit; ++w)
        if (map[w] != 0)
            return std::min(limit, WORD * w + low_zeros(map[w]));
    return limit;
}

// The first position from p on, below `limit`, whose bit is set in `map`;
// `limit` if there is none.
static inline std::size_t next_bit(const bit_map& map, std::size_t p,
                                   std::size_t limit)
{
    std::uint64_t bits = map[p / WORD] >> (p % WORD);
    if (bits == 0)
        return next_bit_after_word(map, p, limit);
    return std::min(limit, p + low_zeros(bits));
}

// The first line break from p on, or the end of the data. No bit is set
// past the data, so the search needs no bound in a word.
static inline std::size_t line_end(std::size_t p)
{
    std::size_t w = p / WORD;
    std::uint64_t bits = maps.breaks[w] >> (p % WORD);
    if (bits != 0)
        return p + low_zeros(bits);
    while (WORD * ++w <= len)
        if (maps.breaks[w] != 0)
            return WORD * w + low_zeros(maps.breaks[w]);
    return len;
}

// The length of the run of digits at p, exact up to FAST_DIGITS. The zeros
// after the data end every run within it.
static inline std::size_t run_length(std::size_t p)
{
    std::size_t w = p / WORD;
    std::size_t shift = p % WORD;
    auto n = static_cast<std::size_t>(std::countr_one(maps.digits[w] >> shift));
    if (n == WORD - shift)
        n += static_cast<std::size_t>(std::countr_one(maps.digits[w + 1]));
    return n;
}

// Whether the digits from p to end, which the buffer holds on both sides,
// are a whole number that can be read in one step: a CR after them may
// join more digits, unless a line break follows it, and a long one may
// need to saturate. Such numbers are left to the plain reader.
static bool whole_run(std::size_t p, std::size_t end)
{
    return end - p <= FAST_DIGITS && (buf[end] != '\r' || buf[end + 1] == '\n');
}

static std::uint32_t saturate(std::uint64_t v)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

// The first byte of the line after the one that ends at `stop`, as
// read_line finds it; the end of the data if there is none in the buffer.
static std::size_t next_line_start(std::size_t stop)
{
    std::size_t p = stop + 1;
    while (buf[p] == '\r')
        ++p;
    return p;
}

// Moves `line` on to the next line if the buffer holds all of it; false if
// it does not.
static bool next_line_in_buffer(span& line)
{
    std::size_t p = next_line_start(line.stop);
    // At the end of the data this finds the end: the zeros after it hold no
    // line break.
    std::size_t stop = buf[p] == '\n' ? p : line_end(p);
    if (stop == len)
        return false;
    line = {p, stop};
    return true;
}

// The entry number of the "$" line `line`, as the plain reader takes it;
// false if its number is not whole.
static bool entry_number(const span& line, short& entry)
{
    std::uint64_t v = 0;
    std::size_t at = next_bit(maps.digits, line.start, line.stop);
    if (at < line.stop) {
        std::size_t end = at + run_length(at);
        if (!whole_run(at, end))
            return false;
        v = digits_value(buf + end, end - at);
    }
    entry = static_cast<short>(static_cast<std::uint16_t>(v));
    return true;
}

// Stores the numbers of the line that starts at line.start from `out` on,
// up to `last`, and sets line.stop to its line break. Returns the place
// after the last value stored; null if the buffer does not hold all of the
// line or a number is not whole. The numbers of a word are taken from its
// bits, where each run of digits starts and where it ends, so that none
// waits for the one before it, and its line breaks end the line on the
// way. A run that goes on past its word has no end there and is measured
// from where it starts.
static std::uint32_t* store_line_values(span& line, std::uint32_t* out,
                                        const std::uint32_t* last)
{
    static constexpr std::uint64_t ALL = ~std::uint64_t{0};
    std::size_t p = line.start;
    while (p < len) {
        std::size_t base = p - p % WORD;
        std::uint64_t breaks = maps.breaks[base / WORD] & ALL << (p - base);
        std::uint64_t digits = maps.digits[base / WORD] & ALL << (p - base) &
                               ((breaks & -breaks) - 1);
        std::uint64_t starts = digits & ~(digits << 1U);
        std::uint64_t ends = ~digits & digits << 1U;  // byte after a run
        p = base + WORD;
        for (; starts != 0; starts &= starts - 1, ends &= ends - 1) {
            std::size_t at = base + low_zeros(starts);
            std::size_t end = base + low_zeros(ends);
            if (ends == 0)
                p = end = at + run_length(at);
            if (!whole_run(at, end))
                return nullptr;
            *out = saturate(digits_value(buf + end, end - at));
            if (++out == last) {
                line.stop =
                    breaks != 0 ? base + low_zeros(breaks) : line_end(end);
                return line.stop == len ? nullptr : out;
            }
        }
        if (breaks != 0) {
            line.stop = base + low_zeros(breaks);
            return out;
        }
    }
    return nullptr;
}

// Reads the entry of the "$" line `line`, if the buffer holds all its
// lines, its numbers are whole and no message is due, and moves `line` and
// `lines` on to the line that completes it. False if not.
static bool read_entry(span& line, unsigned long long& lines)
{
    short entry = 0;
    if (!entry_number(line, entry) || entry < 0 || entry >= FRAME_COUNT)
        return false;
    std::uint32_t* out = frame_table[entry].data();
    text_entries_read[static_cast<std::size_t>(entry)] = true;
    const std::uint32_t* last = out + FRAME_FIELDS;
    while (out != last) {
        line.start = next_line_start(line.stop);
        if (buf[line.start] == '$')
            return false;
        ++lines;
        out = store_line_values(line, out, last);
        if (out == nullptr)
            return false;
    }
    return true;
}

// Moves `line` and `lines` on to the next "$" line; false if the buffer
// does not hold all the lines up to it, `line` then being the last it does.
static bool next_heading(span& line, unsigned long long& lines)
{
    do {
        if (!next_line_in_buffer(line))
            return false;
        ++lines;
    } while (buf[line.start] != '$');
    return true;
}

std::array<bool, FRAME_COUNT> text_entries_read;

text_resume read_fast_entries(const text_buffer& in, std::size_t start)
{
    make_maps(in);
    buf = in.bytes.data();
    len = in.end;
    span line{start, line_end(start)};
    unsigned long long lines = 0;
    for (;;) {
        const span heading = line;
        const unsigned long long heading_lines = lines;
        if (heading.stop == len || !read_entry(line, lines)) {
            line = heading;
            lines = heading_lines;
            break;
        }
        if (!next_heading(line, lines))
            break;
    }
    return {line.start, lines};
}
