#include "exe/file.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "exe/path_match.h"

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
        copied = other.copied;
        ends_line = other.ends_line;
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
    if (!os_write(f.handle, buf, size))
        file_fail(f, routine, "write");
}

void file_lock(const file& f, const char* routine)
{
    if (!os_lock(f.handle))
        file_fail(f, routine, "lock");
}

void file_close(file& f, const char* routine)
{
    f.routine = routine;
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, routine, "close");
}
