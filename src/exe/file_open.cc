#include "exe/file_open.h"

#include "common/fail.h"
#include "exe/journal.h"

static bool protect_known = false;
static os_info protected_file;
static const char* protect_label = "";

void file_protect(const file& game, const char* label)
{
    protected_file = file_info(game, "file_open");
    protect_known = true;
    protect_label = label;
}

void file_refuse_protected(const os_info& info, const char* path)
{
    // Files are compared by what the system reports of them, not by name, so another path to the
    // same file is refused too.
    if (protect_known && os_same_file(info, protected_file))
        fail("Error: file_open(): %s is %s!\n", path, protect_label);
}

// The file is read in place: a directory is never one, and only a regular
// file is one for reading as a whole or updating.
file file_open(const char* path, open_mode mode)
{
    file_place place;
    if (!place_find(path, place_use::read, place))
        fail("Error: file_open(): Cannot open %s!\n", path);
    return file_open_at(place, path, mode);
}

file file_open_at(const file_place& place, const char* path, open_mode mode)
{
    file f;
    f.path = path;
    const os_folder& in = place.in.folder;
    const char* name = place.name.data();
    os_info info;
    if (!os_stat_at(in, name, info))
        file_fail(f, "file_open", "open");
    if (mode != open_mode::update)
        file_refuse_protected(info, path);
    f.writable = mode == open_mode::update &&
                 os_open_at(in, name, os_access::update, f.handle);
    os_access read =
        mode == open_mode::read ? os_access::read_stream : os_access::read;
    if (!f.writable && !os_open_at(in, name, read, f.handle))
        file_fail(f, "file_open", "open");
    info = file_info(f, "file_open");
    if (info.kind == os_kind::directory ||
        (mode != open_mode::read && info.kind != os_kind::regular))
        file_fail(f, "file_open", "open");
    // Before a byte of it is read, by whatever name it was opened.
    const char* left = nullptr;
    if (!journal_recover(place, f, false, left))
        fail("Error: file_open(): Cannot read %s! Its journal %s was left "
             "alone.\n",
             path, left);
    return f;
}
