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

static constexpr std::size_t READ_SIZE = 1 << 16;

namespace {

// The file is streamed through a fixed buffer; a line is never held whole,
// so memory stays the same whatever the length of the file or of a line.
// The bytes of the current line that the buffer holds are cur to stop; stop
// is its line break, or the end of the buffer when the line goes on.
struct text_in {
    const file* from;
    std::array<unsigned char, READ_SIZE + 1> buf;  // and a sentinel
    std::size_t cur;
    std::size_t stop;
    std::size_t len;
    bool data_ended;  // end of file met, or a 0x1A byte in the buffer
    int first;        // first byte of the current line
    bool line_left;   // bytes of the current line not yet consumed
    bool at_end;      // the last read found no line
    unsigned long long lines;
};

}  // namespace

static text_in in;

// Reads the next part of the data. A 0x1A byte ends the data as if the
// file ended there, so the buffer is cut at it and nothing more is read.
// The byte after the data is a sentinel that is not a digit.
static bool refill()
{
    if (in.data_ended)
        return false;
    in.cur = in.stop = 0;
    in.len = file_read_some(*in.from, in.buf.data(), READ_SIZE, ROUTINE);
    in.data_ended = in.len == 0;
    const void* eot = std::memchr(in.buf.data(), END_OF_TEXT, in.len);
    if (eot != nullptr) {
        in.len = static_cast<std::size_t>(
            static_cast<const unsigned char*>(eot) - in.buf.data());
        in.data_ended = true;
    }
    in.buf[in.len] = '\0';
    return in.len != 0;
}

static void find_stop()
{
    const unsigned char* from = in.buf.data() + in.cur;
    const void* nl = std::memchr(from, '\n', in.len - in.cur);
    in.stop = nl ? static_cast<std::size_t>(
                       static_cast<const unsigned char*>(nl) - in.buf.data())
                 : in.len;
}

// Called at stop: moves on to the rest of the line in the next buffer, or
// ends the line at its line break or at the end of the data.
static bool extend_line()
{
    if (in.stop < in.len) {
        in.cur = in.stop + 1;
        in.line_left = false;
        return false;
    }
    if (!refill()) {
        in.line_left = false;
        return false;
    }
    find_stop();
    return true;
}

static bool is_digit(int c)
{
    return c >= '0' && c <= '9';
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
    find_stop();
}

// Moves to the next decimal digit of the current line and returns it, or
// END if the line has none left. Separators in the buffer are passed over
// in place: that loop is most of the time spent on a large file.
static int next_digit()
{
    for (;;) {
        std::size_t p = in.cur;
        while (p < in.stop && !is_digit(in.buf[p]))
            ++p;
        in.cur = p;
        int c = line_byte();
        if (c == END || is_digit(c))
            return c;
    }
}

// The next number of the current line as a 32-bit value, saturated.
static bool next_value(std::uint32_t& value)
{
    int c = next_digit();
    if (c == END)
        return false;
    std::uint64_t v = 0;
    for (; is_digit(c); c = line_byte()) {
        v = std::min<std::uint64_t>(v * 10 + (c - '0'), UINT32_MAX);
        // The line break or the sentinel ends the run within the buffer.
        std::size_t p = in.cur;
        for (; is_digit(in.buf[p]); ++p)
            v = std::min<std::uint64_t>(v * 10 + (in.buf[p] - '0'),
                                        UINT32_MAX);
        in.cur = p;
    }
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
    in.cur = in.stop = in.len = 0;
    in.data_ended = in.line_left = in.at_end = false;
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
