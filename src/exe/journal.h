// The rollback journal of a file written in place. Before the first byte
// of the file changes, a journal in its folder, named after the file's
// identity (.quillorn-journal-VOLUME-INDEX), holds what puts it back (its
// old length, the old bytes of the one region that will be overwritten,
// its identity, a checksum over all of it) and is flushed with its folder.
// Making the journal void through its handle, then removing it, is the
// commit. Any later run that opens the file, by any of its names in that
// folder, finds its journal and rolls it back before it reads or writes it.
#ifndef QUILLORN_EXE_JOURNAL_H
#define QUILLORN_EXE_JOURNAL_H

#include <cstdint>

#include "exe/file.h"
#include "exe/file_place.h"
#include "exe/journal_format.h"

/// Saves in `j`, in the folder of `p` beside its file `target` (locked,
/// open for update), its length `old_size` and its `length` bytes at
/// `offset`, flushed to the disk with its folder. Ends the run, with
/// `routine`, if it cannot, its journal gone first.
void journal_begin(journal& j, const file_place& p, const file& target,
                   std::uint64_t old_size, std::uint64_t offset,
                   std::uint64_t length, const char* routine);

/// The write it guarded is flushed: the journal is made void and goes,
/// and the folder is flushed. False if that failed: the file is not yet
/// committed.
bool journal_end(journal& j, const file& target);

/// Puts the old bytes and length of `target` back from the journal,
/// flushes them, then voids and removes the journal. False if any of that
/// failed: the journal then stays, for the next run to roll back.
bool journal_put_back(journal& j, const file& target);

/// Rolls `target`, just opened at `p`, back where a run cut short left a
/// journal of it, saying so if that changed its bytes. False where a
/// journal of it stands that this run may not roll back: then the file
/// must be neither read nor written, and `left` names that journal. With
/// `locked`, the caller holds the file's lock; else none, and it is taken
/// only where there is a journal, waiting only where a live run holds it.
[[nodiscard]] bool journal_recover(const file_place& p, const file& target,
                                   bool locked, const char*& left);

#endif
