// Opening a file to read it, or the game file to update it: found by its
// name once, put back first where a run cut short left it half written,
// and never the game file where a patch file is meant.
#ifndef QUILLORN_EXE_FILE_OPEN_H
#define QUILLORN_EXE_FILE_OPEN_H

#include "exe/file.h"
#include "exe/file_place.h"

enum class open_mode {
    read,       // reading; a pipe or a device reads as a stream
    read_file,  // reading a regular file
    update,     // a regular file read, and written in place where it may be
};

/// Opens `path`, matched to the disk without regard to case, for reading
/// or updating; a file that cannot be written is opened for reading only.
/// Refuses a directory, a file that is not regular for read_file and update,
/// and the game file for any but update. Puts back what a run cut short left in
/// it first. `path` must outlive it.
file file_open(const char* path, open_mode mode);

/// file_open() of the file at `p`, found for `path`.
file file_open_at(const file_place& p, const char* path, open_mode mode);

/// From now on no patch file may be the file `game` is, which messages
/// call `label` (for example "the game file doom.exe").
void file_protect(const file& game, const char* label);

/// Ends the run if `info` is the protected file; `path` names it.
void file_refuse_protected(const os_info& info, const char* path);

#endif
