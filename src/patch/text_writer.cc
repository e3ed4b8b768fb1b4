#include "patch/text_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/fail.h"
#include "exe/file_output.h"
#include "exe/game_exe.h"

static const char ROUTINE[] = "write_text_file";
static const char HEADER[] = ".FORVERISON 1.2\n\n\n";
static const char HEADING[] = "$ Entry #";
static const char NAME_AFTER[] = " -- ";
static constexpr int VALUE_COLUMN = 11;

// The parts of the bound in text_writer.h, checked against what is written.
static_assert(TEXT_HEADER_MAX == sizeof HEADER - 1 + 3);
static_assert(TEXT_BLOCK_MAX ==
              (sizeof HEADING - 1 + 3 + sizeof NAME_AFTER - 1 +
               std::size_t{2} * FRAME_NAME_SIZE + 2) +
                  (std::size_t{FRAME_FIELDS} * VALUE_COLUMN + 2) + 2);
static_assert(FRAME_COUNT - 1 < 1000, "entry numbers have 3 digits at most");
static_assert(std::numeric_limits<std::uint32_t>::digits10 + 1 < VALUE_COLUMN,
              "a value and the space after it fit in a column");

namespace {

// The whole file is gathered first, line breaks becoming CR LF on the way,
// and written in one piece. The bound checked above makes room for it.
struct text_out {
    std::array<char, TEXT_FILE_MAX> buf;
    std::size_t used;
};

}  // namespace

static text_out out;

static void put_char(char c)
{
    if (c == '\n')
        out.buf[out.used++] = '\r';
    out.buf[out.used++] = c;
}

static void put_text(std::string_view text)
{
    for (char c : text)
        put_char(c);
}

static void put_number(std::int64_t value, int width)
{
    std::array<char, 24> digits;
    auto* end = std::to_chars(digits.begin(), digits.end(), value).ptr;
    put_text(std::string_view(digits.data(),
                              static_cast<std::size_t>(end - digits.data())));
    for (auto len = end - digits.begin(); len < width; ++len)
        put_char(' ');
}

// Values past the name table have no name of their own; they borrow the
// first record so that every heading still names something. A name ends at
// its first control byte as at its NUL, so that a heading is always one
// line and never holds the byte that ends a text file.
static std::string_view frame_name(std::uint32_t index)
{
    const auto& record = frame_names[index < FRAME_NAME_COUNT ? index : 0];
    std::size_t len = 0;
    while (len < record.size() &&
           static_cast<unsigned char>(record[len]) >= 0x20)
        ++len;
    return {record.data(), len};
}

static void put_entry(int n, bool condensed)
{
    const frame_entry& entry = frame_table[n];
    if (condensed) {
        put_char('$');
        put_number(n, 0);
    } else {
        put_text(HEADING);
        put_number(n, 0);
        put_text(NAME_AFTER);
        put_text(frame_name(entry[0]));
    }
    put_char('\n');
    for (std::uint32_t value : entry) {
        put_number(value, condensed ? 0 : VALUE_COLUMN);
        if (condensed)
            put_char(' ');
    }
    put_text("\n\n");
}

std::string_view format_text_file(bool condensed, int first, int last)
{
    out.used = 0;
    put_text(HEADER);
    for (int n = first; n <= last; ++n)
        put_entry(n, condensed);
    return {out.buf.data(), out.used};
}

void write_text_file(const char* path, bool append, bool condensed, short first,
                     short last)
{
    if (first > last)
        std::swap(first, last);
    if (last >= FRAME_COUNT || first < 0)
        fail("Invalid range entered: range must be between %d and %d\n", 0,
             FRAME_COUNT - 1);
    read_frame_names();
    std::string_view text = format_text_file(condensed, first, last);
    file_put(path, append ? output_mode::append : output_mode::create,
             text.data(), text.size(), ROUTINE);
}
