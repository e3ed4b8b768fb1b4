// Writes a random frame table with random frame names as a text patch file,
// in both formats and over a random range, and reads it back. The text must
// stay within the writer's bound, and the reader must find exactly the
// entries written, with their values, and nothing else.
//
// The input: a flag byte, the first and last entry (two bytes each), then
// the name records and the table's bytes; what the input leaves out is 0.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/fail.h"
#include "common/tables.h"
#include "input_file.h"
#include "patch/text_reader.h"
#include "patch/text_writer.h"

static constexpr std::size_t RANGE_BYTES = 5;

namespace {

struct fuzz_input {
    std::array<std::uint8_t,
               RANGE_BYTES + FRAME_NAMES_BYTES + FRAME_TABLE_BYTES>
        bytes;
    int first;
    int last;
};

}  // namespace

static void take(fuzz_input& in, const std::uint8_t* data, std::size_t size)
{
    in.bytes.fill(0);
    std::memcpy(in.bytes.data(), data, std::min(size, in.bytes.size()));
    in.first = (in.bytes[1] | in.bytes[2] << 8) % FRAME_COUNT;
    in.last = (in.bytes[3] | in.bytes[4] << 8) % FRAME_COUNT;
    if (in.first > in.last)
        std::swap(in.first, in.last);
    std::memcpy(frame_names.data(), in.bytes.data() + RANGE_BYTES,
                FRAME_NAMES_BYTES);
    decode_frame_table(in.bytes.data() + RANGE_BYTES + FRAME_NAMES_BYTES);
}

static void write_and_read(const fuzz_input& in, bool condensed)
{
    static std::array<frame_entry, FRAME_COUNT> written;
    written = frame_table;
    std::string_view text = format_text_file(condensed, in.first, in.last);
    if (text.empty() || text.size() > TEXT_FILE_MAX)
        std::abort();
    const char* path = input_file(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    frame_table = {};
    try {
        read_text_file(path);
    } catch (const run_end&) {
        std::abort();
    }
    for (int n = 0; n < FRAME_COUNT; ++n) {
        bool in_range = n >= in.first && n <= in.last;
        if (frame_table[n] != (in_range ? written[n] : frame_entry{}))
            std::abort();
    }
    frame_table = written;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size)
{
    static fuzz_input in;
    take(in, data, size);
    bool condensed_first = size > 0 && (data[0] & 1) != 0;
    write_and_read(in, condensed_first);
    write_and_read(in, !condensed_first);
    return 0;
}
