// What a journal holds, and the steps that both its run and a later one
// take on it (journal.cc, journal_recover.cc). The header: magic, the
// file's volume, index, generation and birth time, its old length, the
// region's offset and length, all little-endian; then the region's bytes,
// then a checksum over all of it.
#ifndef QUILLORN_EXE_JOURNAL_FORMAT_H
#define QUILLORN_EXE_JOURNAL_FORMAT_H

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

struct journal_header {
    std::uint64_t volume = 0, index = 0, generation = 0, born = 0;
    std::uint64_t old_size = 0, offset = 0, length = 0;
};

/// The header of a journal of `target`, which is `of`: its identity.
journal_header journal_identity(const file& target, const os_info& of);

/// True if `a` and `b` name one file, generation and birth time too.
bool journal_same_file(const journal_header& a, const journal_header& b);

/// Gives `j` the name of the journal of the file `of`.
void journal_name(journal& j, const os_info& of);

/// Writes the header `h` and the region's old bytes from `target` into the
/// journal, with the checksum.
bool journal_write(const journal& j, const file& target,
                   const journal_header& h);

enum class journal_state { whole, not_whole, unreadable };

/// Reads and checks the journal `j`, which is `info`: nothing past the
/// header is read unless the journal is as long as it says. One that
/// cannot be read may still be whole.
journal_state journal_read(const file& j, const os_info& info,
                           journal_header& h);

/// Writes the region back into `target` from the journal `j` and gives it
/// its old length, flushed; `changed` tells whether that changed a byte.
bool journal_roll_back(const file& j, const file& target,
                       const journal_header& h, bool& changed);

/// Makes the journal void through its handle (its magic zeroed), flushed,
/// then removes its name and flushes the folder: a name it is given later
/// leads to nothing that could roll a file back. False, the journal as it
/// was, if the void could not be made, unless it was never `whole`; then,
/// as once it is void, a name that cannot be removed is only told of.
bool journal_remove(journal& j, const file& target, bool whole = true);

#endif
