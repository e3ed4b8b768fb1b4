// Writing a device or a pipe: the bytes go as they come, and there is no
// old file to keep or put back.
#ifndef QUILLORN_EXE_WRITE_STREAM_H
#define QUILLORN_EXE_WRITE_STREAM_H

#include <cstddef>

#include "exe/file.h"
#include "exe/file_place.h"

struct stream_out {
    file f;
};

/// Opens the device or pipe that `p` names, which messages call `path`.
/// False if it cannot be opened.
bool stream_begin(stream_out& w, const file_place& p, const char* path);

/// Writes all `size` bytes after those written so far.
void stream_write(stream_out& w, const void* buf, std::size_t size,
                  const char* routine);

/// Closes it; a failure is reported.
void stream_commit(stream_out& w, const char* routine);

#endif
