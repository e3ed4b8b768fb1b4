// The file and process calls of the system the program runs on, one file per
// system behind this header (platform_posix.cc, platform_win32.cc). Each call
// reports success; the callers choose the messages. Paths are as the caller
// passes them, already matched to the names on the disk.
#ifndef QUILLORN_EXE_PLATFORM_H
#define QUILLORN_EXE_PLATFORM_H

#include <cstddef>
#include <cstdint>

/// A descriptor on POSIX, a HANDLE on Windows.
using os_file = std::intptr_t;
inline constexpr os_file OS_NO_FILE = -1;

/// The longest path, with its NUL, that the program builds.
inline constexpr std::size_t OS_PATH_SIZE = 4096;

enum class os_access {
    read,         // reading; opening never blocks, reading may
    read_stream,  // reading; opening a FIFO waits for its writer
    update,       // reading and writing, never created or truncated
    create_new,   // reading and writing, created; fails if the name exists
};

enum class os_kind { missing, regular, directory, other };

struct os_info {
    os_kind kind = os_kind::missing;
    std::uint64_t size = 0;
    // Together they tell one file from every other on the machine.
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint32_t mode = 0;  // permission bits, where the system has them
};

/// Opens `path`. A new file gets the default permissions.
bool os_open(const char* path, os_access access, os_file& f);

/// Closes `f`. The handle is released even when this fails.
bool os_close(os_file f);

/// What `f` is.
bool os_stat(os_file f, os_info& info);

/// What `path` leads to, through symbolic links. A name that leads nowhere
/// (a dangling link too) gives kind missing and true; false is an error.
bool os_stat_path(const char* path, os_info& info);

/// True if the name `path` itself exists, a dangling link too. (Windows:
/// only as the disk spells it, case included, though the disk ignores case.)
bool os_exists(const char* path);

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

/// Gives `f` the permission bits `mode` (no effect where there are none).
bool os_set_mode(os_file f, std::uint32_t mode);

/// Renames `from` to `to` in one step. With `replace` an existing `to` is
/// replaced; without it, an existing `to` makes it fail with `exists` set.
/// (Windows: where the system cannot replace a `to` that is open, as on FAT
/// or under Wine, that `to` is renamed aside first: two steps.)
bool os_rename(const char* from, const char* to, bool replace, bool& exists);

/// Removes the file `path`.
bool os_remove(const char* path);

/// The file that `path` finally names, with every symbolic link on the way
/// followed (a dangling one too), into `out`. False on a loop, an error or a
/// result too long; where there are no links, `out` is `path`.
bool os_resolve_links(const char* path, char* out, std::size_t size);

/// Calls `visit` with the name of each entry of the folder `dir` ("." for
/// the current one), "." and ".." left out.
bool os_list_dir(const char* dir, void (*visit)(const char* name, void* ctx),
                 void* ctx);

/// True if `c` separates folders in a path.
bool os_is_separator(char c);

/// The identity of this run, for names of temporary files.
unsigned long os_process_id();

/// Sets up the process before any file is opened: closed standard streams
/// are opened on the null device, so no file of the run takes their place;
/// a full file or a closed pipe fails the call instead of ending the run;
/// termination signals remove the temporary file named by os_set_temp().
void os_start();

/// Names the temporary file that a termination signal removes (nullptr for
/// none). Call it with signals held.
void os_set_temp(const char* path);

/// Holds termination signals until os_release_signals(), which delivers any
/// that arrived meanwhile. Calls nest.
void os_hold_signals();
void os_release_signals();

#endif
