// Writing files that people keep: every file ends as its old bytes or its
// new ones. A file written as a whole, or added to, gets its new bytes in a
// temporary file beside it, which file_commit() puts in its place in one
// step; a file patched in place gets one positioned write, undone if it
// fails.
#ifndef QUILLORN_EXE_FILE_OUTPUT_H
#define QUILLORN_EXE_FILE_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "exe/file.h"

/// Starts writing `path` anew (matched to the disk without regard to case,
/// through symbolic links to the file they name). The old file is left as
/// it is until file_commit(). A device or a pipe is written in place.
file file_create(const char* path);

/// Starts adding to the end of `path`, as file_create() does, with the old
/// bytes copied first, but for any 0x1A bytes that end them; `ends_line`
/// tells whether what is kept ends a line. The old file is locked until the
/// commit, so that runs adding to one file take turns.
file file_append(const char* path);

/// Flushes the new bytes to the disk and puts them in the place of the
/// named file, in one step that termination signals do not cut.
void file_commit(file& f, const char* routine);

/// No file of the run may be written over `f`'s, which messages call
/// `label` (for example "the game file doom.exe").
void file_protect(const file& f, const char* label);

/// Writes `bytes` over the `size` bytes at `offset` of a file opened for
/// update and flushes them to the disk. If that fails, `old`, what the file
/// held there, is written back, and the message says whether the file's
/// `what` (for example "frame table") now reads as it was.
void file_patch_at(const file& f, const void* bytes, const void* old,
                   std::size_t size, std::uint64_t offset, const char* routine,
                   const char* what);

#endif
