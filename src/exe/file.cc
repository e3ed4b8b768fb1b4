#include "exe/file.h"

#include <utility>

#include "common/fail.h"
#include "exe/file_place.h"
#include "exe/journal.h"
#include "exe/platform/platform_process.h"

file::file(file&& other) noexcept
{
    *this = std::move(other);
}

file& file::operator=(file&& other) noexcept
{
    if (this != &other) {
        if (handle != OS_NO_FILE)
            (void)os_close(handle);
        handle = std::exchange(other.handle, OS_NO_FILE);
        path = other.path;
        writable = other.writable;
    }
    return *this;
}

// A file not closed by file_close() only gives back what the run held:
// nothing is lost if this fails.
file::~file()
{
    if (handle != OS_NO_FILE)
        (void)os_close(handle);
}

void file_fail(const file& f, const char* routine, const char* verb)
{
    fail("Error: %s(): Cannot %s %s!\n", routine, verb, f.path);
}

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
    if (info.kind == os_kind::regular)
        journal_recover(place, path);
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
    return f;
}

os_info file_info(const file& f, const char* routine)
{
    os_info info;
    if (!os_stat(f.handle, info))
        file_fail(f, routine, "read");
    return info;
}

void file_read_at(const file& f, void* buf, std::size_t size,
                  std::uint64_t offset, const char* routine)
{
    std::size_t got = 0;
    if (!os_read_at(f.handle, buf, size, offset, got) || got != size)
        file_fail(f, routine, "read");
}

std::size_t file_read_some(const file& f, void* buf, std::size_t size,
                           const char* routine)
{
    std::size_t got = 0;
    if (!os_read(f.handle, buf, size, got))
        file_fail(f, routine, "read");
    return got;
}

void file_lock(const file& f, bool shared, const char* routine)
{
    static bool warned = false;
    bool busy = false;
    for (int waited = 0; waited < 1000; waited += 20) {
        if (os_try_lock(f.handle, shared, busy))
            return;
        if (!busy)
            file_fail(f, routine, "lock");
        os_sleep(20);
    }
    if (!std::exchange(warned, true))
        warn("WARNING: Waiting for another run to finish with %s\n", f.path);
    if (!(shared ? os_lock_shared(f.handle) : os_lock(f.handle)))
        file_fail(f, routine, "lock");
}

void file_unlock(const file& f, const char* routine)
{
    if (!os_unlock(f.handle))
        file_fail(f, routine, "lock");
}

void file_close(file& f, const char* routine)
{
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, routine, "close");
}
