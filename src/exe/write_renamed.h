// Writing a file anew, beside it: the new bytes go into a temporary file,
// which is flushed and then put in the file's place in one step. Where an
// old file stands there, the two trade names, the folder is flushed, and
// only then does the old one go; a writer that goes away before its commit
// leaves the file as it was.
#ifndef QUILLORN_EXE_WRITE_RENAMED_H
#define QUILLORN_EXE_WRITE_RENAMED_H

#include <cstddef>
#include <cstdint>

#include "exe/file.h"
#include "exe/file_place.h"
#include "exe/temp_file.h"

struct renamed_out {
    temp_file temp;  // the new bytes
    file old;        // the file they replace, locked; none for a new name
};

enum class renamed_start {
    ready,
    no_room,       // no temporary file can be made beside the file
    not_the_same,  // the new file could not have the old one's owner,
                   // group, mode, ACL and attributes
};

/// Starts a new file for the file `p` names, which messages call `path`,
/// to replace `old` (locked), or to take a name that is free when `old`
/// has no handle.
renamed_start renamed_begin(renamed_out& w, const file_place& p, file&& old,
                            const char* path);

/// Copies the first `kept` bytes of the old file into the new one: those
/// that an append keeps.
void renamed_keep_old(renamed_out& w, std::uint64_t kept);

/// Writes all `size` bytes after those written so far.
void renamed_write(renamed_out& w, const void* buf, std::size_t size,
                   const char* routine);

enum class renamed_end {
    done,
    taken,     // another file took the name meanwhile: start over on it
    in_place,  // the name is a mount point: write the file in place
};

/// Flushes the new bytes and puts them in the place of the file, in one
/// step that termination signals do not cut, then flushes the folder.
renamed_end renamed_commit(renamed_out& w, const file_place& p,
                           const char* routine);

#endif
