#include "patch/text_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file_output.h"
#include "exe/game_exe.h"

static const char ROUTINE[] = "write_text_file";
static const char HEADER[] = ".FORVERISON 1.2\n\n\n";
static constexpr int VALUE_COLUMN = 11;

// The longest block: a standard heading with a three-digit entry number
// and an 8-byte name, the value line of 77 characters and the empty line,
// each ending in CR LF.
static constexpr std::size_t MAX_BLOCK = (9 + 3 + 4 + 8 + 2) + (77 + 2) + 2;

namespace {

// The whole file is gathered first, line breaks becoming CR LF on the way,
// and written in one piece.
struct text_out {
    std::array<char, sizeof HEADER * 2 + FRAME_COUNT * MAX_BLOCK> buf;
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
// first record so that every heading still names something.
static std::string_view frame_name(std::uint32_t index)
{
    const auto& record = frame_names[index < FRAME_NAME_COUNT ? index : 0];
    const void* nul = std::memchr(record.data(), '\0', record.size());
    std::size_t len =
        nul ? static_cast<const char*>(nul) - record.data() : record.size();
    return {record.data(), len};
}

static void put_entry(int n, bool condensed)
{
    const frame_entry& entry = frame_table[n];
    if (condensed) {
        put_char('$');
        put_number(n, 0);
    } else {
        put_text("$ Entry #");
        put_number(n, 0);
        put_text(" -- ");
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

void write_text_file(const char* path, open_mode mode, bool condensed,
                     short first, short last)
{
    if (first > last)
        std::swap(first, last);
    if (last >= FRAME_COUNT || first < 0)
        fail("Invalid range entered: range must be between %d and %d\n", 0,
             FRAME_COUNT - 1);
    read_frame_names();
    out.used = 0;
    put_text(HEADER);
    for (int n = first; n <= last; ++n)
        put_entry(n, condensed);
    file f = mode == open_mode::append ? file_append(path) : file_create(path);
    file_write(f, out.buf.data(), out.used, ROUTINE);
    file_commit(f, ROUTINE);
}
