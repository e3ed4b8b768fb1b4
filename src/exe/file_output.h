// Writing files that people keep: every file ends as its old bytes or its
// new ones, and stays the same file to everyone else. A file written as a
// whole, or added to, gets its new bytes in a temporary file beside it,
// which file_commit() puts in its place in one step; where a new file could
// not be the old one to everyone else, or no temporary file can be made,
// the file itself is written, its old bytes kept until the new ones are
// flushed (file_in_place.h). A file patched in place gets one positioned
// write, undone if it fails. Every run that writes a file locks it first.
#ifndef QUILLORN_EXE_FILE_OUTPUT_H
#define QUILLORN_EXE_FILE_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "exe/file.h"

/// Starts writing `path` anew (matched to the disk without regard to case,
/// through symbolic links to the file they name). The old file is locked,
/// and left as it is until file_commit(). A device or a pipe is written in
/// place, unless the file must be `regular`: then it is refused.
file file_create(const char* path, bool regular = false);

/// Starts adding to the end of `path`, as file_create() does, with the old
/// bytes copied first, but for any 0x1A bytes that end them; `ends_line`
/// tells whether what is kept ends a line. The old file is locked until the
/// commit, so that runs adding to one file take turns.
file file_append(const char* path);

/// Flushes the new bytes to the disk and puts them in the place of the
/// named file, in one step that termination signals do not cut, then
/// flushes its folder. If another run put its own file in that place
/// meanwhile, this starts over on that one.
void file_commit(file& f, const char* routine);

/// No file of the run may be written over `f`'s, which messages call
/// `label` (for example "the game file doom.exe").
void file_protect(const file& f, const char* label);

/// Writes `bytes` over the `size` bytes at `offset` of a file opened for
/// update, flushes them to the disk and closes the file. If that fails,
/// `old`, what the file held there, is written back through a second
/// handle, and the message says whether the file's `what` (for example
/// "frame table") now reads as it was.
void file_patch_at(file& f, const void* bytes, const void* old,
                   std::size_t size, std::uint64_t offset, const char* routine,
                   const char* what);

#endif
