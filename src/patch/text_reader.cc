#include "patch/text_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file.h"

static const char ROUTINE[] = "read_text_file";
static constexpr int END = -1;
static constexpr unsigned char END_OF_TEXT = 0x1A;

namespace {

// The file is streamed through a fixed buffer; a line is never held whole,
// so memory stays the same whatever the length of the file or of a line.
struct text_in {
    const file* from;
    std::array<unsigned char, 1 << 16> buf;
    std::size_t pos;
    std::size_t len;
    bool data_ended;       // end of file or a 0x1A byte met
    int pending;           // a byte taken but not yet used, or END
    int first;             // first byte of the current line
    bool line_left;        // bytes of the current line not yet consumed
    bool at_end;           // the last read found no line
    unsigned long long lines;
};

}  // namespace

static text_in in;

static bool refill()
{
    if (in.data_ended)
        return false;
    in.pos = 0;
    in.len = file_read_some(*in.from, in.buf.data(), in.buf.size(), ROUTINE);
    if (in.len == 0)
        in.data_ended = true;
    return in.len != 0;
}

// The next byte of the data with CR dropped, or END.
static int next_byte()
{
    if (in.pending != END) {
        int c = in.pending;
        in.pending = END;
        return c;
    }
    for (;;) {
        if (in.pos == in.len && !refill())
            return END;
        unsigned char c = in.buf[in.pos++];
        if (c == '\r')
            continue;
        if (c == END_OF_TEXT) {
            in.data_ended = true;
            in.pos = in.len = 0;
            return END;
        }
        return c;
    }
}

// Byte of the current line, or END once its line break is consumed.
static int line_byte()
{
    if (!in.line_left)
        return END;
    int c = next_byte();
    if (c == '\n' || c == END) {
        in.line_left = false;
        return END;
    }
    return c;
}

static void skip_rest_of_line()
{
    while (in.line_left) {
        if (in.pending == END && in.pos < in.len) {
            // Fast path: nothing of the line matters now but where it ends.
            const unsigned char* p = in.buf.data() + in.pos;
            std::size_t n = in.len - in.pos;
            const void* nl = std::memchr(p, '\n', n);
            std::size_t span = nl ? static_cast<const unsigned char*>(nl) - p
                                  : n;
            if (std::memchr(p, END_OF_TEXT, span) == nullptr) {
                in.pos += span;
                if (nl) {
                    ++in.pos;
                    in.line_left = false;
                }
                continue;
            }
        }
        line_byte();
    }
}

// Starts the next line. A read that finds no more data leaves the previous
// line's first byte in place, as an empty read leaves a line buffer.
static void read_line()
{
    skip_rest_of_line();
    ++in.lines;
    int c = next_byte();
    if (c == END) {
        in.at_end = true;
        return;
    }
    in.first = c;
    in.line_left = true;
    in.pending = c;
}

static bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// A byte that only line_byte() may consume: a line break, a CR or 0x1A.
static bool is_special(unsigned char c)
{
    return c == '\n' || c == '\r' || c == END_OF_TEXT;
}

// Passes over the separators of the current line that are already in the
// buffer. Scanning the buffer directly is what keeps large files fast.
static void skip_separators()
{
    if (!in.line_left || in.pending != END)
        return;
    std::size_t pos = in.pos;
    while (pos < in.len && !is_digit(in.buf[pos]) && !is_special(in.buf[pos]))
        ++pos;
    in.pos = pos;
}

// Moves to the next decimal digit of the current line and returns it, or
// END if the line has none left.
static int next_digit()
{
    int c;
    do {
        skip_separators();
        c = line_byte();
    } while (c != END && !is_digit(c));
    return c;
}

// `v` extended by the digits that follow it in the buffer, saturated.
static std::uint64_t take_digits(std::uint64_t v)
{
    if (in.pending != END)
        return v;
    std::size_t pos = in.pos;
    for (; pos < in.len && is_digit(in.buf[pos]); ++pos)
        v = std::min<std::uint64_t>(v * 10 + (in.buf[pos] - '0'), UINT32_MAX);
    in.pos = pos;
    return v;
}

// The next number of the current line as a 32-bit value, saturated.
static bool next_value(std::uint32_t& value)
{
    int c = next_digit();
    if (c == END)
        return false;
    std::uint64_t v = 0;
    for (; is_digit(c); c = line_byte())
        v = take_digits(
            std::min<std::uint64_t>(v * 10 + (c - '0'), UINT32_MAX));
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The first number of the current line as a signed 16-bit entry number,
// wrapped modulo 65,536; 0 if the line has none.
static short first_entry_number()
{
    unsigned v = 0;
    for (int c = next_digit(); is_digit(c); c = line_byte())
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
        std::uint32_t value = 0;
        while (field < FRAME_FIELDS && next_value(value))
            frame_table[entry][field++] = value;
    }
}

void read_text_file(const char* path)
{
    file f = file_open(path, open_mode::read);
    in.from = &f;
    in.pos = in.len = 0;
    in.data_ended = in.line_left = in.at_end = false;
    in.pending = END;
    in.first = END;
    in.lines = 0;
    read_header(path);
    for (;;) {
        while (!in.at_end && in.first != '$')
            read_line();
        if (in.at_end)
            break;
        read_entry();
    }
    file_close(f, ROUTINE);
}
