// Writing files that people keep: every file ends as its old bytes or its
// new ones, and stays the same file to everyone else. A device or a pipe is
// written as a stream. A regular file gets its new bytes in a new file
// beside it that takes its place (write_renamed.h), unless that new file
// could not be the old one to everyone else: then it is written in place
// under its journal (write_in_place.h). Every run that writes a file locks
// it first, and none waits for that lock while it holds another.
#ifndef QUILLORN_EXE_FILE_OUTPUT_H
#define QUILLORN_EXE_FILE_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "exe/file.h"
#include "exe/file_place.h"
#include "exe/write_in_place.h"
#include "exe/write_renamed.h"

enum class output_kind { stream, renamed, in_place };

/// A file being written. One destroyed before its commit leaves the file
/// as it was.
struct output {
    const char* path = nullptr;  // as messages show it
    bool appending = false;
    bool regular = false;  // a device or a pipe is refused
    file_place place;
    output_kind kind = output_kind::stream;
    file stream;            // stream: the device or pipe
    renamed_out renamed;    // renamed: the new bytes, the file they replace
    in_place_out in_place;  // in_place: the file itself, under its journal
    std::uint64_t old_size = 0;  // of the file replaced or added to
    std::uint64_t kept = 0;      // append: old bytes in front of this run's
    bool ends_line = true;       // append: those are none, or end a line
};

/// Starts writing `path` anew (matched to the disk without regard to case,
/// through symbolic links to the file they name). The old file is locked,
/// and left as it is until file_commit(). A device or a pipe is written as
/// it is, unless the file must be `regular`: then it is refused.
output file_create(const char* path, bool regular = false);

/// Starts adding to the end of `path`, as file_create() does; what is
/// added goes after the old bytes but for any 0x1A bytes that end them.
output file_append(const char* path);

/// Writes all `size` bytes after those written so far.
void file_write(output& o, const void* buf, std::size_t size,
                const char* routine);

/// Makes the new bytes the file's, flushed to the disk, in one step that
/// termination signals do not cut. If another run put its own file in that
/// place meanwhile, this starts over on that one.
void file_commit(output& o, const char* routine);

#endif
