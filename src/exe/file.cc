#include "exe/file.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "exe/file_in_place.h"
#include "exe/path_match.h"
#include "exe/platform_process.h"

file::file(file&& other) noexcept
{
    *this = std::move(other);
}

file& file::operator=(file&& other) noexcept
{
    if (this != &other) {
        file_undo(*this);
        handle = std::exchange(other.handle, OS_NO_FILE);
        locked = std::exchange(other.locked, OS_NO_FILE);
        path = other.path;
        mode = other.mode;
        writable = other.writable;
        in_place = other.in_place;
        direct = std::exchange(other.direct, false);
        holding = std::exchange(other.holding, false);
        copied = other.copied;
        ends_line = other.ends_line;
        old_size = other.old_size;
        at = other.at;
        routine = other.routine;
        name = other.name;
        temp = std::move(other.temp);
    }
    return *this;
}

file::~file()
{
    file_undo(*this);
}

void file_undo(file& f)
{
    if (f.direct)
        file_put_back(f);
    // What is undone cannot be reported as a failure of its own: closing
    // here only gives back what the failed run held.
    if (f.handle != OS_NO_FILE)
        (void)os_close(std::exchange(f.handle, OS_NO_FILE));
    if (f.locked != OS_NO_FILE)
        (void)os_close(std::exchange(f.locked, OS_NO_FILE));
    if (!temp_exists(f.temp))
        return;
    std::array<char, OS_PATH_SIZE> name = f.temp.path;
    if (!temp_remove(f.temp))
        warn("Error: %s(): Cannot remove %s!\n", f.routine, name.data());
}

void file_fail(const file& f, const char* routine, const char* verb)
{
    f.routine = routine;
    file_undo(const_cast<file&>(f));
    fail("Error: %s(): Cannot %s %s!\n", routine, verb, f.path);
}

[[noreturn]] static void open_fail(const file& f)
{
    file_fail(f, "file_open", "open");
}

// The file is read in place: a directory is never one, and only a regular
// file is one for reading as a whole or updating.
static void open_existing(file& f)
{
    bool update = f.mode == open_mode::update;
    f.writable = update && os_open(f.name.data(), os_access::update, f.handle);
    os_access read =
        f.mode == open_mode::read ? os_access::read_stream : os_access::read;
    if (!f.writable && !os_open(f.name.data(), read, f.handle))
        open_fail(f);
    if (f.writable && !os_dup(f.handle, f.locked))
        open_fail(f);
    os_info info;
    if (!os_stat(f.handle, info) || info.kind == os_kind::directory ||
        (f.mode != open_mode::read && info.kind != os_kind::regular))
        open_fail(f);
}

file file_open(const char* path, open_mode mode)
{
    file f;
    f.path = path;
    f.mode = mode;
    if (!match_path(path, f.name.data(), f.name.size(), nullptr))
        open_fail(f);
    open_existing(f);
    return f;
}

std::uint64_t file_size(const file& f, const char* routine)
{
    os_info info;
    if (!os_stat(f.handle, info))
        file_fail(f, routine, "read");
    return info.size;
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

void file_write(const file& f, const void* buf, std::size_t size,
                const char* routine)
{
    bool ok = f.direct ? os_write_at(f.handle, buf, size, f.at)
                       : os_write(f.handle, buf, size);
    if (!ok)
        file_fail(f, routine, "write");
    if (f.direct)
        const_cast<file&>(f).at += size;
}

bool file_wait_for_lock(const file& f, os_file h, bool shared)
{
    bool busy = false;
    for (int waited = 0; waited < 1000; waited += 20) {
        if (os_try_lock(h, shared, busy))
            return true;
        if (!busy)
            return false;
        os_sleep(20);
    }
    warn("WARNING: Waiting for another run to finish with %s\n", f.path);
    return shared ? os_lock_shared(h) : os_lock(h);
}

void file_lock(const file& f, const char* routine)
{
    if (!file_wait_for_lock(f, f.handle, false))
        file_fail(f, routine, "lock");
}

void file_lock_shared(const file& f, const char* routine)
{
    os_info info;
    if (!os_stat(f.handle, info))
        file_fail(f, routine, "read");
    if (info.kind == os_kind::regular && !file_wait_for_lock(f, f.handle, true))
        file_fail(f, routine, "lock");
}

void file_unlock(const file& f, const char* routine)
{
    if (!os_unlock(f.handle))
        file_fail(f, routine, "lock");
}

void file_close(file& f, const char* routine)
{
    f.routine = routine;
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, routine, "close");
}
