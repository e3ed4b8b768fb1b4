// Feeds arbitrary bytes to the binary patch reader as a patch file. A file
// must be taken exactly when it is 14,340 bytes starting with the version
// 1.2, and then its table must come back out byte for byte.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/fail.h"
#include "common/tables.h"
#include "input_file.h"
#include "patch/bin_patch.h"

static bool is_valid(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::array<std::uint8_t, 4> VERSION = {0x9A, 0x99, 0x99,
                                                            0x3F};
    return size == BIN_FILE_SIZE &&
           std::equal(VERSION.begin(), VERSION.end(), data);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size)
{
    const char* path = input_file(data, size);
    bool taken = true;
    try {
        read_bin_file(path);
    } catch (const run_end& end) {
        if (end.status != EXIT_FAILED)
            std::abort();
        taken = false;
    }
    if (taken != is_valid(data, size))
        std::abort();
    if (taken) {
        static table_bytes table;
        encode_frame_table(table);
        if (!std::equal(table.begin(), table.end(), data + 4))
            std::abort();
    }
    return 0;
}
