// Feeds arbitrary bytes to the text patch reader as a patch file. Refusing
// the file is fine; a crash or a sanitizer report is not.
//
// Inputs stay far below the reader's 64 KiB read buffer, so each one is read
// a second time behind a skipped line that moves a buffer boundary into it.
// Lines before the header are not looked at, so both reads must agree on
// the outcome and on every stored value. A byte-order mark counts only at
// the very start of a file, so one that starts the input stays in front.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/fail.h"
#include "common/tables.h"
#include "input_file.h"
#include "patch/text_reader.h"

static constexpr std::size_t READ_BUFFER = std::size_t{1} << 16;
static constexpr std::array<std::uint8_t, 3> MARK = {0xEF, 0xBB, 0xBF};

namespace {

struct outcome {
    int status;
    std::array<frame_entry, FRAME_COUNT> table;
};

}  // namespace

static void read_into(outcome& out, const char* path)
{
    frame_table = {};
    out.status = 0;
    try {
        read_text_file(path);
    } catch (const run_end& end) {
        out.status = end.status;
    }
    out.table = frame_table;
}

// Where in the input the buffer boundary falls: anywhere, chosen by content.
static std::size_t boundary(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t h = 2166136261U;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619U;
    return std::min(h % (size + 1), READ_BUFFER - 1);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size)
{
    static outcome plain;
    static outcome moved;
    static std::array<std::uint8_t, MARK.size() + READ_BUFFER> skipped_line =
        [] {
            std::array<std::uint8_t, MARK.size() + READ_BUFFER> line;
            line.fill('x');
            return line;
        }();
    read_into(plain, input_file(data, size));
    if (plain.status != 0 && plain.status != EXIT_FAILED)
        std::abort();
    std::size_t mark =
        size >= MARK.size() && std::equal(MARK.begin(), MARK.end(), data)
            ? MARK.size()
            : 0;
    std::size_t prefix = mark + READ_BUFFER - boundary(data, size);
    std::copy(data, data + mark, skipped_line.begin());
    skipped_line[prefix - 1] = '\n';
    read_into(moved, input_file(data + mark, size - mark, skipped_line.data(),
                                prefix));
    std::fill(skipped_line.begin(), skipped_line.begin() + mark, 'x');
    skipped_line[prefix - 1] = 'x';
    if (moved.status != plain.status || moved.table != plain.table)
        std::abort();
    return 0;
}
