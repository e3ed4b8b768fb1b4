// Names and paths on the system the program runs on, one file per system
// behind this header (platform_names_posix.cc, platform_names_win32.cc).
// Each call reports success; the callers choose the messages.
#ifndef QUILLORN_EXE_PLATFORM_NAMES_H
#define QUILLORN_EXE_PLATFORM_NAMES_H

#include <cstddef>

#include "exe/platform/platform_files.h"

/// The longest path, with its NUL, that the program builds.
inline constexpr std::size_t OS_PATH_SIZE = 4096;

/// What `path` leads to, through symbolic links. A name that leads nowhere
/// (a dangling link too) gives kind missing and true; false is an error.
bool os_stat_path(const char* path, os_info& info);

/// True if the name `path` itself exists, a dangling link too. (Windows:
/// only as the disk spells it, case included, though the disk ignores case.)
bool os_exists(const char* path);

/// The file that `path` finally names, with every symbolic link on the way
/// followed, in every part of it (a dangling one at its end too), into
/// `out`: a path whose parts are no links. False on a loop, an error or a
/// result too long, and on a link that the system itself would not follow:
/// one in a sticky folder that anyone may write, owned by neither that
/// folder's owner nor the user who runs the program.
bool os_resolve_links(const char* path, char* out, std::size_t size);

/// Calls `visit` with the name of each entry of the folder `dir` ("." for
/// the current one), "." and ".." left out.
bool os_list_dir(const char* dir, void (*visit)(const char* name, void* ctx),
                 void* ctx);

/// How much of `path` names its folder: up to the last separator (Windows:
/// or the colon of a drive).
std::size_t os_folder_length(const char* path);

/// True if `c` separates folders in a path.
bool os_is_separator(char c);

/// True if the last part of the path `name` names a device rather than a
/// file wherever it stands (Windows: CON, NUL, COM1 and the like; POSIX:
/// never).
bool os_is_device_name(const char* name);

#endif
