/*
 * Wraps the os_ calls on an open handle: a failed stat, read, lock, unlock or close ends the run
 * through file_fail(), so callers go on only after success. One file owns a handle at a time. A
 * move and file_close() both leave OS_NO_FILE behind, which the destructor skips.
 */
#include "exe/file.h"

#include <utility>

#include "common/fail.h"
#include "exe/platform/platform_process.h"

// The member initialisers have already set handle to OS_NO_FILE, so the assignment finds nothing
// to close.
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
        // Only the pointer is copied: the text must outlive the new owner too.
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
    // A short read fails too: 4 bytes asked for 2 before the end give got == 2.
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
    // Up to 50 tries, 20 ms apart, make the second before the warning.
    for (int waited = 0; waited < 1000; waited += 20) {
        if (os_try_lock(f.handle, shared, busy))
            return;
        // Not locked and not busy is a real error, which waiting would not cure.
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
    // The handle is cleared before the result is tested, so the destructor cannot close it again.
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, routine, "close");
}
