// Folders on the system the program runs on, one file per system behind
// this header (platform_folders_posix.cc, platform_folders_win32.cc): a
// folder is opened once, and the names in it are looked up, renamed and
// removed through it from then on. Each call reports success; the callers
// choose the messages.
#ifndef QUILLORN_EXE_PLATFORM_FOLDERS_H
#define QUILLORN_EXE_PLATFORM_FOLDERS_H

#include <array>

#include "exe/platform/platform_files.h"
#include "exe/platform/platform_names.h"

/// A folder, opened once, in which names are looked up from then on, so
/// that no later step finds another folder under its path.
struct os_folder {
    os_file handle = OS_NO_FILE;
    bool listed = false;  // the handle can read the folder and flush it
    // Its path, ending in a separator, or empty for the current folder.
    // (Windows: names are looked up through it.)
    std::array<char, OS_PATH_SIZE> path{};
};

/// Opens the folder whose path is the first `length` bytes of `path`
/// (none: the current folder). One that may be entered but not read opens
/// too, for looking names up only.
bool os_open_folder(const char* path, std::size_t length, os_folder& d);

/// A second handle of the folder `from` into `to`.
bool os_copy_folder(const os_folder& from, os_folder& to);

/// Closes a folder opened by os_open_folder(), if it was.
void os_close_folder(os_folder& d);

/// What the name `name` in `d` itself is: a link is not followed. Kind
/// missing where there is none.
bool os_stat_at(const os_folder& d, const char* name, os_info& info);

/// Opens the file `name` in `d`, as os_open() would, but never through a
/// symbolic link.
bool os_open_at(const os_folder& d, const char* name, os_access access,
                os_file& f);

enum class os_rename {
    replace,     // `to` is replaced if it exists
    no_replace,  // an existing `to` stops it
    exchange,    // `from` and `to` trade places
};

enum class os_renamed {
    done,
    exists,       // no_replace: `to` exists
    unsupported,  // exchange: the system or its file system cannot
    busy,         // a mount point, or another file system
    failed,
};

/// Renames `from` to `to` in `d`, in one step. (Windows: where the system
/// cannot replace a `to` that is open, as on FAT or under Wine, that `to`
/// is renamed aside first: two steps.)
os_renamed os_rename_at(const os_folder& d, const char* from, const char* to,
                        os_rename how);

/// Whether a file can be renamed over, or take another's place, while this
/// run holds either open and locked. (Windows: not where the system must
/// rename it aside first, as on FAT or under Wine, since the lock is
/// mandatory there; and ReplaceFileW, which keeps the old file's ACL, takes
/// no new file that a handle holds.)
bool os_rename_over_locked();

/// Removes the name `name` from `d` if it still leads to the file `was`:
/// true once it does not. Safe in a signal handler.
bool os_remove_at(const os_folder& d, const char* name, const os_info& was);

/// Makes what changed in the names of `d` survive a power cut: the folder
/// is flushed, or where it cannot be (it may not be read), the whole file
/// system that holds `on_it`, a file in it. (Windows writes names through
/// at once.)
bool os_sync_folder(const os_folder& d, os_file on_it);

/// Counts into `count` the names in `d` that lead to the open file `f`,
/// which `info` says it is: the names of its links in that one folder.
/// Where the folder may not be read, or the system cannot name a file's
/// links, none are counted. False on a failure.
bool os_count_links_in(const os_folder& d, os_file f, const os_info& info,
                       std::uint64_t& count);

#endif
