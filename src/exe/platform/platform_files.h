// Open files on the system the program runs on, one file per system behind
// this header (platform_files_posix.cc, platform_files_win32.cc). Each call
// reports success; the callers choose the messages. Paths are as the caller
// passes them, already matched to the names on the disk.
#ifndef QUILLORN_EXE_PLATFORM_FILES_H
#define QUILLORN_EXE_PLATFORM_FILES_H

#include <cstddef>
#include <cstdint>

/// A descriptor on POSIX, a HANDLE on Windows.
using os_file = std::intptr_t;
inline constexpr os_file OS_NO_FILE = -1;

enum class os_access {
    read,            // reading; opening never blocks, reading may
    read_stream,     // reading; opening a FIFO waits for its writer
    update,          // reading and writing, never created or truncated
    write,           // writing only, never created or truncated
    write_stream,    // writing only; opening a FIFO waits for its reader
    create_new,      // reading and writing, created; fails if the name exists
    create_private,  // as create_new, but only its owner may open it
};

// A link is seen only where a name itself is looked at (os_stat_at).
enum class os_kind { missing, regular, directory, link, other };

struct os_info {
    os_kind kind = os_kind::missing;
    std::uint64_t size = 0;
    // Together they tell one file from every other on the machine.
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint32_t mode = 0;   // permission bits, where the system has them
    std::uint64_t links = 1;  // names that lead to it
    std::uint32_t owner = 0;  // the user who owns it, where there are owners
};

/// True if `a` and `b` are one file.
inline bool os_same_file(const os_info& a, const os_info& b)
{
    return a.kind != os_kind::missing && a.kind == b.kind &&
           a.volume == b.volume && a.index == b.index;
}

/// Closes `f`. The handle is released even when this fails.
bool os_close(os_file f);

/// What `f` is.
bool os_stat(os_file f, os_info& info);

/// One read from the current position: `got` is 0 at the end.
bool os_read(os_file f, void* buf, std::size_t size, std::size_t& got);

/// Reads up to `size` bytes at `offset`; `got` is short only at the end.
bool os_read_at(os_file f, void* buf, std::size_t size, std::uint64_t offset,
                std::size_t& got);

/// Writes all `size` bytes at the current position.
bool os_write(os_file f, const void* buf, std::size_t size);

/// Writes all `size` bytes at `offset`. A failure may leave any part of
/// them written.
bool os_write_at(os_file f, const void* buf, std::size_t size,
                 std::uint64_t offset);

/// Flushes what was written to `f` to the disk.
bool os_sync(os_file f);

/// Takes an exclusive lock on all of `f`, waiting for it. The lock goes with
/// the handle. (Windows: the lock is mandatory; other handles can neither
/// read nor write the file while it is held.)
bool os_lock(os_file f);

/// Takes a lock on all of `f`, shared or exclusive, without waiting: false
/// with `busy` set if another handle holds one that keeps it out.
bool os_try_lock(os_file f, bool shared, bool& busy);

/// Takes a shared lock on all of `f`, waiting for it.
bool os_lock_shared(os_file f);

/// Gives up the lock that `f` holds.
bool os_unlock(os_file f);

/// Closes `f` the way a close may report that written bytes were lost,
/// and leaves in `f` a second handle of the same open file, with its lock,
/// for what follows. False on a failure; `f` is then open still, or again.
/// (Emscripten, which has no second handles: `f` stays open as it is.)
bool os_close_keeping(os_file& f);

/// Cuts `f` back, or grows it, to `size` bytes.
bool os_truncate(os_file f, std::uint64_t size);

/// Gives `to` the owner, group, permission bits, ACL entries and extended
/// attributes of `from`, so that it can take its place. `kept` is false
/// where the system does not let this user keep all of them; `to` may then
/// have some of them. False on an error.
bool os_copy_identity(os_file from, os_file to, bool& kept);

/// What tells `f` from a file that later takes its volume and index, once
/// it is gone: its generation and its birth time, each 0 where the system
/// gives none. (Windows: its creation time; NTFS never gives an index
/// again soon, as the index holds a count of its reuse.)
void os_file_stamp(os_file f, std::uint64_t& generation, std::uint64_t& born);

/// Whether `f` is the root of a mount, as the system marks one (Linux:
/// statx). False where the system cannot tell.
bool os_is_mount_root(os_file f);

#endif
