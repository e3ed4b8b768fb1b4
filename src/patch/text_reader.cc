// The reading rules, byte by byte. Whole entries that the buffer holds are
// handed to the shortcut in text_fast.cc first, which does what this file
// would do with them, faster; the build can leave it out.
#include "patch/text_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file.h"
#include "exe/file_open.h"
#include "patch/text_fast.h"

#ifdef QUILLORN_PLAIN_READER
static constexpr bool SHORTCUT = false;
#else
static constexpr bool SHORTCUT = true;
#endif

static const char ROUTINE[] = "read_text_file";
static constexpr int END = -1;
static constexpr unsigned char END_OF_TEXT = 0x1A;
// Exponents beyond these give infinity or zero whatever the digits.
static constexpr long long EXPONENT_MAX = 100000000000000000LL;
static constexpr long long POWER_MAX = 1000000;

namespace {

// The file is streamed through a fixed buffer; a line is never held whole,
// so memory stays the same whatever the length of the file or of a line.
struct text_in {
    text_buffer buf;  // the bytes from cur to buf.end are not read yet
    file from;        // a run ended early leaves it to the next read to close
    std::size_t cur;
    unsigned long long lines;
    int first;        // first byte of the current line
    bool data_ended;  // end of file met, or a 0x1A byte in the buffer
    bool line_left;   // the current line goes on: its line break is unread
    bool at_end;      // the last read found no line
};

}  // namespace

static text_in in;

static bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Reads the next part of the data into the buffer, after the bytes not yet
// read. A 0x1A byte ends the data as if the file ended there, so the buffer
// is cut at it and nothing more is read.
static bool refill()
{
    if (in.data_ended)
        return false;
    unsigned char* data = in.buf.bytes.data() + TEXT_LEAD;
    std::size_t kept = in.buf.end - in.cur;
    std::memmove(data, in.buf.bytes.data() + in.cur, kept);
    unsigned char* fresh = data + kept;
    std::size_t size =
        file_read_some(in.from, fresh, TEXT_READ_SIZE - kept, ROUTINE);
    in.data_ended = size == 0;
    if (const void* eot = std::memchr(fresh, END_OF_TEXT, size)) {
        size = static_cast<std::size_t>(static_cast<const unsigned char*>(eot) -
                                        fresh);
        in.data_ended = true;
    }
    in.cur = TEXT_LEAD;
    in.buf.end = TEXT_LEAD + kept + size;
    std::memset(in.buf.bytes.data() + in.buf.end, 0, TEXT_TAIL);
    ++in.buf.fill;
    return size != 0;
}

// The next byte of the data, not taken, or END at its end.
static int peek_byte()
{
    if (in.cur == in.buf.end && !refill())
        return END;
    return in.buf.bytes[in.cur];
}

// Next byte of the current line with CR dropped, or END at its end.
static int line_byte()
{
    while (in.line_left) {
        int c = peek_byte();
        if (c == END) {
            in.line_left = false;
            break;
        }
        ++in.cur;
        if (c == '\n')
            in.line_left = false;
        else if (c != '\r')
            return c;
    }
    return END;
}

// Passes over the rest of the current line. Lines can be long, so their
// line break is searched for a buffer at a time.
static void skip_rest_of_line()
{
    while (in.line_left && peek_byte() != END) {
        const unsigned char* p = in.buf.bytes.data() + in.cur;
        const void* nl = std::memchr(p, '\n', in.buf.end - in.cur);
        if (nl == nullptr) {
            in.cur = in.buf.end;
            continue;
        }
        in.cur += static_cast<const unsigned char*>(nl) - p + 1;
        in.line_left = false;
    }
    in.line_left = false;
}

// Starts the next line, its first byte not yet taken. A read that finds no
// more data leaves the previous line's first byte in place, as an empty
// read leaves a line buffer.
static void read_line()
{
    skip_rest_of_line();
    ++in.lines;
    int c = peek_byte();
    for (; c == '\r'; c = peek_byte())
        ++in.cur;
    if (c == END) {
        in.at_end = true;
        return;
    }
    in.first = c;
    in.line_left = true;
}

// Next digit of the current line, taken, or END if it has none left.
static int next_digit()
{
    int c = line_byte();
    while (c != END && !is_digit(c))
        c = line_byte();
    return c;
}

// The next number of the current line, saturated at 4294967295.
static bool next_value(std::uint32_t& value)
{
    int c = next_digit();
    if (c == END)
        return false;
    std::uint64_t v = 0;
    for (; is_digit(c); c = line_byte())
        v = std::min<std::uint64_t>(v * 10 + (c - '0'), UINT32_MAX);
    value = static_cast<std::uint32_t>(v);
    return true;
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
    unsigned v = 0;
    for (int c = next_digit(); is_digit(c); c = line_byte())
        v = (v * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFU;
    return static_cast<short>(static_cast<std::uint16_t>(v));
}

// The exponent ("e-3") that may follow a number whose digits end at `c`,
// saturated far past any float and any count of digits a file can hold;
// 0 if there is none.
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
        exponent = std::min(exponent * 10 + (c - '0'), EXPONENT_MAX);
    return negative ? -exponent : exponent;
}

// The first number of the current line read as a decimal floating-point
// number, rounded once to single precision. Every halfway point between two
// floats has at most 113 significant digits, so the first 120 digits decide
// the rounding but where they end on such a point; then any nonzero digit
// dropped after them breaks the tie, and one more nonzero digit stands for
// them all. A number of any length thus takes the same memory.
static float first_version_number()
{
    static constexpr int KEPT = 120;
    std::array<char, KEPT + 1 + 24> text{};
    int kept = 0;
    long long scale = 0;
    bool dropped = false;
    auto digit = [&](int c, bool fraction) {
        if (kept == 0 && c == '0') {
            scale -= fraction ? 1 : 0;
        } else if (kept < KEPT) {
            text[kept++] = static_cast<char>(c);
            scale -= fraction ? 1 : 0;
        } else {
            dropped = dropped || c != '0';
            scale += fraction ? 0 : 1;
        }
    };
    int c = next_digit();
    for (; is_digit(c); c = line_byte())
        digit(c, false);
    if (c == '.')
        for (c = line_byte(); is_digit(c); c = line_byte())
            digit(c, true);
    long long exponent = exponent_part(c);
    if (kept == 0)
        return 0.0F;
    if (dropped) {
        text[kept++] = '1';
        --scale;
    }
    long long power = std::clamp(scale + exponent, -POWER_MAX, POWER_MAX);
    (void)std::snprintf(text.data() + kept, text.size() - kept, "e%lld", power);
    return std::strtof(text.data(), nullptr);
}

// Some editors start a text file with the byte-order mark of UTF-8. It is
// passed over there and nowhere else. A first read may hold less of the
// file than the mark, so the reading goes on until it holds enough.
static void skip_byte_order_mark()
{
    static constexpr std::array<unsigned char, 3> MARK = {0xEF, 0xBB, 0xBF};
    while (in.buf.end - in.cur < MARK.size() && refill()) {
    }
    const unsigned char* p = in.buf.bytes.data() + in.cur;
    if (in.buf.end - in.cur >= MARK.size() &&
        std::equal(MARK.begin(), MARK.end(), p))
        in.cur += MARK.size();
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
        field = store_values(frame_table[entry], field);
        text_entries_read[static_cast<std::size_t>(entry)] = true;
    }
}

// Lets the shortcut read on from the "$" line just read, and takes up the
// reading where it stopped.
static void take_shortcut()
{
    text_resume resume = read_fast_entries(in.buf, in.cur);
    in.cur = resume.at;
    in.lines += resume.lines;
    in.first = in.buf.bytes[resume.at];
}

bool text_entry_read(int n)
{
    return text_entries_read[static_cast<std::size_t>(n)];
}

static void start_reading(const char* path)
{
    in.from = file_open(path, open_mode::read);
    // A pipe or a device has no other run to wait for.
    if (file_info(in.from, ROUTINE).kind == os_kind::regular)
        file_lock(in.from, true, ROUTINE);
    text_entries_read.fill(false);
    in.cur = in.buf.end = TEXT_LEAD;
    in.data_ended = in.line_left = in.at_end = false;
    in.first = END;
    in.lines = 0;
}

void read_text_file(const char* path)
{
    start_reading(path);
    skip_byte_order_mark();
    read_header(path);
    for (;;) {
        while (!in.at_end && in.first != '$')
            read_line();
        if (in.at_end)
            break;
        if (SHORTCUT)
            take_shortcut();
        if (in.first == '$')
            read_entry();
    }
    file_close(in.from, ROUTINE);
}
