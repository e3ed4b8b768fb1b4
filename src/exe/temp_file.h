// A temporary file beside the file it stands in for, under a name that no
// one can guess: NAME-XXXXXXXXXXXX.tmp. It is locked while it is this
// run's, and removed when it goes away, or when a signal ends the run,
// unless it was kept; one that a run cut short left is removed by the next
// run that writes NAME and lists its folder to find it (temp_clean).
#ifndef QUILLORN_EXE_TEMP_FILE_H
#define QUILLORN_EXE_TEMP_FILE_H

#include <array>

#include "exe/file.h"
#include "exe/file_place.h"

struct temp_file {
    held_folder in;
    file f;
    std::array<char, PLACE_NAME_SIZE + 20> name{};  // empty when there is none
    os_info info;   // what it is, so that only it is ever removed
    int slot = -1;  // where the signal handler finds it

    temp_file() = default;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();
};

/// Creates in `t`, which holds none yet, the temporary file of the file `p`
/// names, open for reading and writing, with `access` create_new or
/// create_private, and locks it. `path` names the file in messages. False if
/// none can be made there.
bool temp_make(temp_file& t, const file_place& p, const char* path,
               os_access access);

/// The name now leads to another file, or is no longer this run's to
/// remove: nothing removes it.
void temp_keep(temp_file& t);

/// Removes the name, if it still leads to the file. False if that failed;
/// it is forgotten either way.
bool temp_remove(temp_file& t);

/// temp_remove() for a file whose bytes the run no longer needs: a name
/// that stays is a stray, which a warning names. False if it stays.
bool temp_drop(temp_file& t);

/// Removes the temporary files of the file `p` names that runs cut short
/// left, among those the case-blind lookup of its name saw (match_noted):
/// those of this user or of the file's owner that no run holds.
void temp_clean(const file_place& p, const os_info& target);

#endif
