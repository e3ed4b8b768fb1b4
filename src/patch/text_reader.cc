#include "patch/text_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file.h"

static const char ROUTINE[] = "read_text_file";
static constexpr int END = -1;
static constexpr unsigned char END_OF_TEXT = 0x1A;

static constexpr std::size_t READ_SIZE = 1 << 16;
static constexpr std::size_t WORD = 64;
// The data starts a word into the buffer, so that the 16 bytes that end
// with a number can always be loaded, and is followed by a word of zeros:
// the sentinel, and room for the loads that look past the data.
static constexpr std::size_t LEAD = WORD;
static constexpr std::size_t BUFFER_SIZE = LEAD + READ_SIZE + WORD;
// Numbers of up to 16 digits are read in one step, exactly.
static constexpr std::size_t FAST_DIGITS = 16;

// Bit i of word w stands for the byte of the buffer at WORD * w + i.
using bit_map = std::array<std::uint64_t, BUFFER_SIZE / WORD>;

namespace {

// The file is streamed through a fixed buffer; a line is never held whole,
// so memory stays the same whatever the length of the file or of a line.
// The bytes of the current line that the buffer holds are cur to stop; stop
// is its line break, or the end of the data when the line goes on.
struct text_in {
    alignas(WORD) std::array<unsigned char, BUFFER_SIZE> buf;
    // Which bytes of the buffer are digits, and which are line breaks:
    // classified once per read, so that lines and numbers are found by
    // their bits, 64 bytes at a time.
    bit_map digits;
    bit_map breaks;
    const file* from;
    std::size_t cur;
    std::size_t stop;
    std::size_t len;
    unsigned long long lines;
    int first;        // first byte of the current line
    bool data_ended;  // end of file met, or a 0x1A byte in the buffer
    bool line_left;   // bytes of the current line not yet consumed
    bool at_end;      // the last read found no line
};

}  // namespace

static text_in in;

static bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

#if defined(__SSE2__)
// Stores the bits of the 16 bytes at p in the maps at `digits` and
// `breaks`. Adding 0x50 moves '0' to '9' to -128 to -119, below every
// other byte as a signed number, so that one compare finds the digits.
static void classify16(const unsigned char* p, unsigned char* digits,
                       unsigned char* breaks)
{
    __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(0x50)),
                                   _mm_set1_epi8(-118));
    __m128i nl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
    auto d = static_cast<std::uint16_t>(_mm_movemask_epi8(digit));
    auto b = static_cast<std::uint16_t>(_mm_movemask_epi8(nl));
    std::memcpy(digits, &d, sizeof d);
    std::memcpy(breaks, &b, sizeof b);
}

// Classifies the words of the buffer from `from` to `to`.
static void classify(std::size_t from, std::size_t to)
{
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t i = from; i < to; i += WORD) {
        const unsigned char* p = in.buf.data() + i;
        auto* digits = reinterpret_cast<unsigned char*>(&in.digits[i / WORD]);
        auto* breaks = reinterpret_cast<unsigned char*>(&in.breaks[i / WORD]);
        classify16(p, digits, breaks);
        classify16(p + 16, digits + 2, breaks + 2);
        classify16(p + 32, digits + 4, breaks + 4);
        classify16(p + 48, digits + 6, breaks + 6);
    }
}

// Ten times the first digit of a lane plus its second, into its high byte.
// Loaded from memory, so that the compiler keeps the multiplication one
// instruction rather than turning it into shifts and adds.
static const __m128i PAIR_WEIGHTS = _mm_set1_epi16(0x0A01);

// The value of the n digits (1 to 16) that end at `end`. The 16 bytes are
// joined in lanes, digits into pairs, pairs into fours, fours into eights,
// in place of a loop that would branch on every digit.
static std::uint64_t digits_value(const unsigned char* end, std::size_t n)
{
    // From 16 zero bytes then 16 bytes 0x0F, the mask that keeps the last
    // n bytes as digit values and makes those before them leading zeros.
    static const std::array<unsigned char, 32> window = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F,
        0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
    __m128i x = _mm_and_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(window.data() + n)));
    // A lane's low byte is its first digit and its high byte the second.
    __m128i pairs = _mm_srli_epi16(_mm_mullo_epi16(x, PAIR_WEIGHTS), 8);
    __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x10064));
    __m128i eights =
        _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x12710));
    auto top = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
    auto low = static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
    return std::uint64_t{top} * 100000000 + low;
}
#else
static constexpr std::uint64_t ONES = 0x0101010101010101U;

// The 8 bytes at p, the first in the low byte.
static std::uint64_t load8(const unsigned char* p)
{
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&w, p, sizeof w);
    else
        for (std::size_t b = 0; b < sizeof w; ++b)
            w |= std::uint64_t{p[b]} << (8 * b);
    return w;
}

// Bit 7 of each byte of w set where the byte is from `low` to `high`, both
// below 0x80: eight bytes compared at once, none carrying into the next.
static std::uint64_t bytes_in(std::uint64_t w, std::uint64_t low,
                              std::uint64_t high)
{
    std::uint64_t seven = w & 0x7F * ONES;
    std::uint64_t at_least = seven + (0x80 - low) * ONES;
    std::uint64_t above = seven + (0x7F - high) * ONES;
    return at_least & ~above & ~w & 0x80 * ONES;
}

// Bit i set where byte i has bit 7 set: the multiplication gathers them
// into the top byte.
static std::uint64_t gather(std::uint64_t bits)
{
    return ((bits >> 7) * 0x0102040810204080U) >> 56;
}

// Classifies the words of the buffer from `from` to `to`, 8 bytes at once.
static void classify(std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; i += WORD) {
        std::uint64_t digits = 0;
        std::uint64_t breaks = 0;
        for (std::size_t k = 0; k < WORD; k += 8) {
            std::uint64_t w = load8(in.buf.data() + i + k);
            digits |= gather(bytes_in(w, '0', '9')) << k;
            breaks |= gather(bytes_in(w, '\n', '\n')) << k;
        }
        in.digits[i / WORD] = digits;
        in.breaks[i / WORD] = breaks;
    }
}

static std::uint64_t digits_value(const unsigned char* end, std::size_t n)
{
    std::uint64_t v = 0;
    for (const unsigned char* p = end - n; p < end; ++p)
        v = v * 10 + (*p - '0');
    return v;
}
#endif

// Reads the next part of the data and classifies it. A 0x1A byte ends the
// data as if the file ended there, so the buffer is cut at it and nothing
// more is read. Zeros follow the data: its sentinel is not a digit.
static bool refill()
{
    if (in.data_ended)
        return false;
    unsigned char* data = in.buf.data() + LEAD;
    std::size_t size = file_read_some(*in.from, data, READ_SIZE, ROUTINE);
    in.data_ended = size == 0;
    const void* eot = std::memchr(data, END_OF_TEXT, size);
    if (eot != nullptr) {
        size = static_cast<std::size_t>(static_cast<const unsigned char*>(eot) -
                                        data);
        in.data_ended = true;
    }
    in.cur = in.stop = LEAD;
    in.len = LEAD + size;
    std::memset(in.buf.data() + in.len, 0, WORD);
    classify(LEAD, in.len - in.len % WORD + WORD);
    return size != 0;
}

// next_bit past the word that holds p.
static std::size_t next_bit_after_word(const bit_map& map, std::size_t p,
                                       std::size_t limit)
{
    for (std::size_t w = p / WORD + 1; WORD * w < limit; ++w)
        if (map[w] != 0)
            return std::min(limit, WORD * w + static_cast<std::size_t>(
                                                  std::countr_zero(map[w])));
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
    return std::min(limit,
                    p + static_cast<std::size_t>(std::countr_zero(bits)));
}

// The first line break from p on, or the end of the data. No bit is set
// past the data, so the search needs no bound in a word.
static inline std::size_t line_end(std::size_t p)
{
    std::size_t w = p / WORD;
    std::uint64_t bits = in.breaks[w] >> (p % WORD);
    if (bits != 0)
        return p + static_cast<unsigned>(std::countr_zero(bits));
    while (WORD * ++w <= in.len)
        if (in.breaks[w] != 0)
            return WORD * w +
                   static_cast<unsigned>(std::countr_zero(in.breaks[w]));
    return in.len;
}

static void find_stop()
{
    in.stop = line_end(in.cur);
}

static bool line_in_next_buffer()
{
    if (!refill()) {
        in.line_left = false;
        return false;
    }
    find_stop();
    return true;
}

// Called at stop: moves on to the rest of the line in the next buffer, or
// ends the line at its line break or at the end of the data.
static bool extend_line()
{
    if (in.stop == in.len)
        return line_in_next_buffer();
    in.cur = in.stop + 1;
    in.line_left = false;
    return false;
}

// Next byte of the current line with CR dropped, or END at its end.
static int line_byte()
{
    while (in.line_left) {
        if (in.cur == in.stop) {
            extend_line();
            continue;
        }
        unsigned char c = in.buf[in.cur++];
        if (c != '\r')
            return c;
    }
    return END;
}

static void skip_rest_of_line()
{
    while (in.line_left) {
        in.cur = in.stop;
        extend_line();
    }
}

// Starts the next line. A read that finds no more data leaves the previous
// line's first byte in place, as an empty read leaves a line buffer.
static void read_line()
{
    skip_rest_of_line();
    ++in.lines;
    for (;;) {
        if (in.cur == in.len && !refill()) {
            in.at_end = true;
            return;
        }
        unsigned char c = in.buf[in.cur];
        if (c != '\r') {
            in.first = c;
            break;
        }
        ++in.cur;
    }
    in.line_left = true;
    if (in.first == '\n')  // an empty line: no search
        in.stop = in.cur;
    else
        find_stop();
}

// The length of the run of digits at p, exact up to FAST_DIGITS. The zeros
// after the data end every run within it.
static inline std::size_t run_length(std::size_t p)
{
    std::size_t w = p / WORD;
    std::size_t shift = p % WORD;
    auto n = static_cast<std::size_t>(std::countr_one(in.digits[w] >> shift));
    if (n == WORD - shift)
        n += static_cast<std::size_t>(std::countr_one(in.digits[w + 1]));
    return n;
}

// Whether the digits from p to end, which the buffer holds on both sides,
// are a whole number that can be read in one step: a CR after them may
// join more digits, unless a line break follows it, and a long one may
// need to saturate. Such numbers are read byte by byte.
static bool whole_run(std::size_t p, std::size_t end)
{
    return end - p <= FAST_DIGITS &&
           (in.buf[end] != '\r' || in.buf[end + 1] == '\n');
}

// As whole_run, for digits that may reach the end of the buffer, where
// the next part of the data may go on with them.
static bool whole_number(std::size_t p, std::size_t end)
{
    return end != in.len && whole_run(p, end);
}

// Moves to the next decimal digit of the current line; false if the line
// has none left. Separators in the buffer are passed over in place.
static bool to_next_digit()
{
    while (in.line_left) {
        in.cur = next_bit(in.digits, in.cur, in.stop);
        if (in.cur < in.stop)
            return true;
        extend_line();
    }
    return false;
}

// Next digit of the current line, consumed, or END if it has none left.
static int next_digit()
{
    return to_next_digit() ? line_byte() : END;
}

// Takes the number at cur in one step if it is whole.
static bool take_number(std::uint64_t& value)
{
    std::size_t n = run_length(in.cur);
    if (!whole_number(in.cur, in.cur + n))
        return false;
    in.cur += n;
    value = digits_value(in.buf.data() + in.cur, n);
    return true;
}

static std::uint32_t saturate(std::uint64_t v)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

// The number at cur digit by digit, saturated at 4294967295.
static std::uint64_t saturated_number()
{
    std::uint64_t v = 0;
    for (int c = line_byte(); is_digit(c); c = line_byte()) {
        v = std::min<std::uint64_t>(v * 10 + (c - '0'), UINT32_MAX);
        // The line break or the sentinel ends the run within the buffer.
        std::size_t p = in.cur;
        for (; is_digit(in.buf[p]); ++p)
            v = std::min<std::uint64_t>(v * 10 + (in.buf[p] - '0'), UINT32_MAX);
        in.cur = p;
    }
    return v;
}

// The next number of the current line as a 32-bit value, saturated.
static bool next_value(std::uint32_t& value)
{
    if (!to_next_digit())
        return false;
    std::uint64_t v = 0;
    if (!take_number(v))
        v = saturated_number();
    value = saturate(v);
    return true;
}

// The index of the lowest bit set.
static std::size_t low_zeros(std::uint64_t bits)
{
    return static_cast<unsigned>(std::countr_zero(bits));
}

// Stores the numbers of the current line into `entry`, from `field` on,
// and returns the next field.
static int store_values(frame_entry& entry, int field)
{
    std::uint32_t value = 0;
    while (field < FRAME_FIELDS && next_value(value))
        entry[field++] = value;
    return field;
}

// The first number of the current line as a signed 16-bit entry number,
// wrapped modulo 65,536; 0 if the line has none.
static short first_entry_number()
{
    std::uint64_t v = 0;
    if (to_next_digit() && !take_number(v))
        for (int c = line_byte(); is_digit(c); c = line_byte())
            v = (v * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFU;
    return static_cast<short>(static_cast<std::uint16_t>(v));
}

// The exponent ("e-3") that may follow a number whose digits end at `c`,
// clamped far past any float; 0 if there is none.
static long long exponent_part(int c)
{
    if (c != 'e' && c != 'E')
        return 0;
    c = line_byte();
    bool negative = c == '-';
    if (c == '+' || c == '-')
        c = line_byte();
    long long exponent = 0;
    for (; is_digit(c); c = line_byte())
        exponent = std::min(exponent * 10 + (c - '0'), 1000000LL);
    return negative ? -exponent : exponent;
}

// The first number of the current line read as a decimal floating-point
// number, rounded to single precision. Only the leading significant digits
// are kept, so a number of any length takes the same memory.
static float first_version_number()
{
    static constexpr int KEPT = 40;
    std::array<char, KEPT + 16> text{};
    int kept = 0;
    long long scale = 0;
    auto digit = [&](int c, bool fraction) {
        if (kept == 0 && c == '0') {
            scale -= fraction ? 1 : 0;
        } else if (kept < KEPT) {
            text[kept++] = static_cast<char>(c);
            scale -= fraction ? 1 : 0;
        } else {
            scale += fraction ? 0 : 1;
        }
    };
    int c = next_digit();
    if (c == END)
        return 0.0F;
    for (; is_digit(c); c = line_byte())
        digit(c, false);
    if (c == '.')
        for (c = line_byte(); is_digit(c); c = line_byte())
            digit(c, true);
    long long exponent = exponent_part(c);
    if (kept == 0)
        return 0.0F;
    long long power = std::clamp(scale + exponent, -1000000LL, 1000000LL);
    (void)std::snprintf(text.data() + kept, text.size() - kept, "e%lld", power);
    return static_cast<float>(std::strtod(text.data(), nullptr));
}

static void read_header(const char* path)
{
    while (!in.at_end && in.first != '.') {
        read_line();
        if (in.at_end || in.first != '.')
            continue;
        float version = first_version_number();
        if (version != PATCH_VERSION)
            fail("This software only works with patch files for DOOM 1.2\n"
                 "The DOOM version for %s to work with is %f.1\n",
                 path, static_cast<double>(version));
        return;
    }
    fail("Error: .FORVERSION field not found in %s\n", path);
}

namespace {

// A line that the buffer holds up to its line break, from its first byte
// as read_line finds it.
struct span {
    std::size_t start;
    std::size_t stop;
};

}  // namespace

// The first byte of the line after the one that ends at `stop`, as
// read_line finds it; the end of the data if there is none in the buffer.
static std::size_t next_line_start(std::size_t stop)
{
    std::size_t p = stop + 1;
    while (in.buf[p] == '\r')
        ++p;
    return p;
}

// Moves `line` on to the next line if the buffer holds all of it; false if
// it does not.
static bool next_line_in_buffer(span& line)
{
    std::size_t p = next_line_start(line.stop);
    if (p == in.len)
        return false;
    std::size_t stop = in.buf[p] == '\n' ? p : line_end(p);
    if (stop == in.len)
        return false;
    line = {p, stop};
    return true;
}

// The entry number of the "$" line `line`, as first_entry_number reads it;
// false if its number is not whole.
static bool plain_entry_number(const span& line, short& entry)
{
    std::uint64_t v = 0;
    std::size_t at = next_bit(in.digits, line.start, line.stop);
    if (at < line.stop) {
        std::size_t end = at + run_length(at);
        if (!whole_run(at, end))
            return false;
        v = digits_value(in.buf.data() + end, end - at);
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
    while (p < in.len) {
        std::size_t base = p - p % WORD;
        std::uint64_t breaks = in.breaks[base / WORD] & ALL << (p - base);
        std::uint64_t digits = in.digits[base / WORD] & ALL << (p - base) &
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
            *out = saturate(digits_value(in.buf.data() + end, end - at));
            if (++out == last) {
                line.stop =
                    breaks != 0 ? base + low_zeros(breaks) : line_end(end);
                return line.stop == in.len ? nullptr : out;
            }
        }
        if (breaks != 0) {
            line.stop = base + low_zeros(breaks);
            return out;
        }
    }
    return nullptr;
}

// Reads the entry of the "$" line `line` as read_entry does, if the buffer
// holds all its lines, its numbers are whole and no message is due, and
// moves `line` and `lines` on to the line that completes it. False if not:
// read_entry then reads it from its "$" line, storing again the same
// values in the same fields.
static bool read_plain_entry(span& line, unsigned long long& lines)
{
    short entry = 0;
    if (!plain_entry_number(line, entry) || entry < 0 || entry >= FRAME_COUNT)
        return false;
    std::uint32_t* out = frame_table[entry].data();
    const std::uint32_t* last = out + FRAME_FIELDS;
    while (out != last) {
        line.start = next_line_start(line.stop);
        if (in.buf[line.start] == '$')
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
static bool next_heading_in_buffer(span& line, unsigned long long& lines)
{
    do {
        if (!next_line_in_buffer(line))
            return false;
        ++lines;
    } while (in.buf[line.start] != '$');
    return true;
}

// Reads entries as read_entry does, and the lines between them, from the
// "$" line read last, as long as the buffer holds them and they are plain:
// the common case, read in fewer steps. Leaves the reading at the first
// line it cannot go past, as read_line would.
static void read_plain_entries()
{
    span line{in.cur, in.stop};
    unsigned long long lines = in.lines;
    for (;;) {
        const span heading = line;
        const unsigned long long heading_lines = lines;
        if (heading.stop == in.len || !read_plain_entry(line, lines)) {
            line = heading;
            lines = heading_lines;
            break;
        }
        if (!next_heading_in_buffer(line, lines))
            break;
    }
    in.cur = line.start;
    in.stop = line.stop;
    in.first = in.buf[line.start];
    in.lines = lines;
}

static void read_entry()
{
    short entry = first_entry_number();
    int field = 0;
    while (field < FRAME_FIELDS) {
        read_line();
        if (in.at_end || in.first == '$')
            fail("\nError: read_text_file(): Entry too short at line %llu\n",
                 in.lines);
        if (entry < 0 || entry >= FRAME_COUNT) {
            warn("WARNING: Line %llu: %d is an invalid entry number - "
                 "ignored\n",
                 in.lines, entry);
            return;
        }
        field = store_values(frame_table[entry], field);
    }
}

void read_text_file(const char* path)
{
    file f = file_open(path, open_mode::read);
    in.from = &f;
    in.cur = in.stop = in.len = LEAD;
    in.data_ended = in.line_left = in.at_end = false;
    in.first = END;
    in.lines = 0;
    read_header(path);
    for (;;) {
        while (!in.at_end && in.first != '$')
            read_line();
        if (in.at_end)
            break;
        read_plain_entries();
        if (in.first == '$')
            read_entry();
    }
    file_close(f, ROUTINE);
}
