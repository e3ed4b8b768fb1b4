/*
 * Turns a path into an open folder and a name inside it. place_find matches case first, then
 * follows links, and only then splits the result, so the folder held is that of a link's target. A
 * folder already held is closed before another takes its place.
 */
#include "exe/file_place.h"

#include <cstring>

#include "exe/path_match.h"
#include "exe/platform/platform_process.h"

held_folder::~held_folder()
{
    os_close_folder(folder);
}

static bool is_folder(const char* path)
{
    os_info info;
    return os_stat_path(path, info) && info.kind == os_kind::directory;
}

// A name to write through may be a dangling link: its target is made.
static bool writable_name(const char* path)
{
    return !is_folder(path);
}

bool place_find(const char* path, place_use use, file_place& p)
{
    static char matched[OS_PATH_SIZE];
    static char resolved[OS_PATH_SIZE];
    name_filter accept = use == place_use::write ? writable_name : nullptr;
    if (!match_path(path, matched, sizeof matched, accept) ||
        !os_resolve_links(matched, resolved, sizeof resolved))
        return false;
    std::size_t folder = os_folder_length(resolved);
    std::size_t len = std::strlen(resolved + folder);
    // The longest name that fits is 767 bytes, since the copy below takes the NUL too.
    if (len == 0 || len >= p.name.size())
        return false;
    std::memcpy(p.name.data(), resolved + folder, len + 1);
    os_close_folder(p.in.folder);
    return os_open_folder(resolved, folder, p.in.folder);
}

bool place_copy_folder(const os_folder& from, held_folder& to)
{
    os_close_folder(to.folder);
    return os_copy_folder(from, to.folder);
}

bool place_is_private(const file_place& p, bool& is_private)
{
    os_info folder;
    if (!os_stat(p.in.folder.handle, folder))
        return false;
    // Octal 022 is the write bits of group and others: mode 0755 passes, 0775 does not.
    is_private = os_trusted_owner(folder.owner) && (folder.mode & 022) == 0;
    return true;
}
