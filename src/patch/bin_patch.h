// Binary patch files: the version 1.2 as a little-endian float, then the
// frame table as the game file stores it.
#ifndef QUILLORN_PATCH_BIN_PATCH_H
#define QUILLORN_PATCH_BIN_PATCH_H

/// Writes all of frame_table as the binary patch file `path`.
void write_bin_file(const char* path);

/// Replaces all of frame_table with the binary patch file `path`, or ends
/// the run if it is not one for version 1.2.
void read_bin_file(const char* path);

#endif
