#include "patch/bin_patch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file.h"
#include "exe/file_open.h"
#include "exe/file_output.h"

using bin_image = std::array<unsigned char, BIN_FILE_SIZE>;

// std::bit_cast, which not every C++ library has yet.
template <typename To, typename From> static To same_bits(From from)
{
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

void write_bin_file(const char* path)
{
    static bin_image image;
    store_le32(image.data(), same_bits<std::uint32_t>(PATCH_VERSION));
    table_bytes table;
    encode_frame_table(table);
    std::copy(table.begin(), table.end(), image.begin() + 4);
    file_put(path, output_mode::create_regular, image.data(), image.size(),
             "write_bin_file");
}

[[noreturn]] static void not_valid(const char* path)
{
    fail("\n%s is not a valid binary patch file!\n", path);
}

// Decodes a binary patch file image of the right size, or ends the run if
// it is not one for version 1.2.
static void load_bin_image(const bin_image& image, const char* path)
{
    const unsigned char* data = image.data();
    auto version = same_bits<float>(load_le32(data));
    // Nothing is written before this check, so the table decoded below
    // never reaches a file when the version is refused.
    decode_frame_table(data + 4);
    if (version == PATCH_VERSION)
        return;
    // C libraries differ in the sign they print for a NaN.
    char shown[64];
    if (std::isnan(version))
        (void)std::snprintf(shown, sizeof shown, "%snan",
                            std::signbit(version) ? "-" : "");
    else
        (void)std::snprintf(shown, sizeof shown, "%f",
                            static_cast<double>(version));
    fail("Error: %s is for DOOM version %s\n"
         "This software only works with patch files for version 1.2\n",
         path, shown);
}

void read_bin_file(const char* path)
{
    static bin_image image;
    file f = file_open(path, open_mode::read_file);
    file_lock(f, true, "read_bin_file");
    if (file_info(f, "read_bin_file").size != BIN_FILE_SIZE)
        not_valid(path);
    file_read_at(f, image.data(), image.size(), 0, "read_bin_file");
    file_close(f, "read_bin_file");
    load_bin_image(image, path);
}
