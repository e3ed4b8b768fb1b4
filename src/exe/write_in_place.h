// Writing into a file itself, under its journal: used where a new file
// could not take its place, and for the game file's table. The journal is
// flushed before the first byte of the file changes and removed, flushed,
// once the new bytes are. A writer that goes away before its commit puts
// the old bytes back, flushed and read back, and only then removes the
// journal; where that fails it leaves the journal for the next run.
// Termination signals are held from the begin to the end.
#ifndef QUILLORN_EXE_WRITE_IN_PLACE_H
#define QUILLORN_EXE_WRITE_IN_PLACE_H

#include <cstddef>
#include <cstdint>

#include "exe/file.h"
#include "exe/file_place.h"
#include "exe/journal.h"

/// A region that is written over where the file keeps its length, and
/// whose old bytes the caller holds, so that they go back from memory.
struct in_place_region {
    std::uint64_t offset = 0;
    const void* old = nullptr;  // `size` bytes, held until the commit
    std::size_t size = 0;
    const char* what = nullptr;  // messages name it: "frame table"
};

struct in_place_out {
    file target;  // locked, open for update
    journal saved;
    std::uint64_t at = 0;    // where the next byte goes
    in_place_region region;  // none where `what` is null
    bool open = false;       // begun, and neither committed nor put back

    in_place_out() = default;
    in_place_out(const in_place_out&) = delete;
    in_place_out& operator=(const in_place_out&) = delete;
    ~in_place_out();
};

/// Starts writing, in a `w` not begun before, the file `target` of `p`,
/// `old_size` bytes long, from `from` on: what lies from there to its end
/// is saved in the journal first. A rewrite starts at 0; an append at its
/// old end, or before the 0x1A bytes that end it.
void in_place_begin(in_place_out& w, file&& target, const file_place& p,
                    std::uint64_t old_size, std::uint64_t from,
                    const char* routine);

/// Starts writing `r` of the file `target` of `p`, `size` bytes long, which
/// keeps its length: the next write goes at `r.offset`. A failure from
/// here to the commit says whether the region's old bytes went back.
void in_place_begin_region(in_place_out& w, file&& target, const file_place& p,
                           std::uint64_t size, const in_place_region& r,
                           const char* routine);

/// Writes all `size` bytes where the last write ended.
void in_place_write(in_place_out& w, const void* buf, std::size_t size,
                    const char* routine);

/// Ends the file where the last write ended (unless it keeps its length),
/// flushes and closes it, and removes the journal: the commit.
void in_place_commit(in_place_out& w, const char* routine);

#endif
