// Binary patch files: the version 1.2 as a little-endian float, then the
// frame table as the game file stores it.
#ifndef QUILLORN_PATCH_BIN_PATCH_H
#define QUILLORN_PATCH_BIN_PATCH_H

#include <cstddef>

/// Writes all of frame_table as the binary patch file `path`.
void write_bin_file(const char* path);

/// Replaces all of frame_table with the binary patch file `path`, or ends
/// the run if it is not one for version 1.2.
void read_bin_file(const char* path);

/// Checks the binary patch file image `data` and, if it is one for version
/// 1.2, decodes it into frame_table. `path` names it in messages.
void load_bin_image(const unsigned char* data, std::size_t size,
                    const char* path);

#endif
