// The rollback journal of a file written in place. Before the first byte
// of the file changes, NAME-journal beside it holds what puts it back (its
// old length, the old bytes of the one region that will be overwritten,
// its identity, a checksum over all of it) and is flushed with its folder.
// Removing the journal, flushed, is the commit. Any later run that finds a
// whole journal rolls the file back before it reads or writes it.
#ifndef QUILLORN_EXE_JOURNAL_H
#define QUILLORN_EXE_JOURNAL_H

#include <array>
#include <cstdint>

#include "exe/file.h"
#include "exe/file_place.h"

struct journal {
    held_folder in;
    file f;  // the journal, while it exists
    std::array<char, PLACE_NAME_SIZE + 8> name{};  // in its folder
    os_info info;        // what it is, so that only it is ever removed
    bool whole = false;  // flushed: the file may be written from now on
};

/// Saves in `j`, beside the file `target` of `p` (locked, open for update),
/// its length `old_size` and its `length` bytes at `offset`, flushed to the
/// disk with its folder. Ends the run, with `routine`, if it cannot.
void journal_begin(journal& j, const file_place& p, const file& target,
                   std::uint64_t old_size, std::uint64_t offset,
                   std::uint64_t length, const char* routine);

/// The write it guarded is flushed: the journal goes, and the folder is
/// flushed. False if that failed: the file is not yet committed.
bool journal_end(journal& j, const file& target);

/// Puts the old bytes and length of `target` back from the journal,
/// flushes them, then removes the journal. False if any of that failed:
/// the journal then stays, for the next run to roll back.
bool journal_put_back(journal& j, const file& target);

/// Rolls the file of `p` back where a run cut short left a journal of it,
/// saying so; `path` names the file. False where a journal stands there
/// that this run may not roll back: then the file must not be written.
/// Never call it holding a lock.
bool journal_recover(const file_place& p, const char* path);

/// journal_recover() for every journal in the current folder.
void journal_recover_folder();

#endif
