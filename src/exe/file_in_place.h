// Writing into a file itself, where a new file could not take its place:
// the old bytes are kept aside until the new ones are flushed, and put back
// if anything fails. Termination signals are held from the first byte
// written over the old ones to the end.
#ifndef QUILLORN_EXE_FILE_IN_PLACE_H
#define QUILLORN_EXE_FILE_IN_PLACE_H

#include <cstdint>

#include "exe/file.h"

/// Ends the run with the message that no temporary file can be made
/// beside the target of `f`, undoing what `f` did first.
[[noreturn]] void file_no_room(const file& f);

/// Copies the bytes of `from` from `offset` up to `end` (or its end, if
/// sooner) to where `to` writes next; returns how many there were.
std::uint64_t copy_old_bytes(const file& to, os_file from, std::uint64_t offset,
                             std::uint64_t end);

/// Starts rewriting the locked file `f.locked`, `old` as it was: its bytes
/// are saved in a temporary file beside it and flushed, then it is emptied
/// for the new ones. Refused if they cannot be saved.
void start_direct_rewrite(file& f, const os_info& old);

/// Starts adding to the locked file `f.locked`, `old` as it was, at
/// `from`, which may be below its end where only 0x1A bytes lie beyond:
/// those are put back if it fails.
void start_direct_append(file& f, const os_info& old, std::uint64_t from);

/// Flushes the bytes written in place; the old ones kept aside go.
void commit_direct(file& f, const char* routine);

/// Gives a file written in place its old bytes back and ends the hold of
/// signals. The saved copy goes only once they are back and flushed.
void file_put_back(file& f);

#endif
