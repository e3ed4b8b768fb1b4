// Files as the program uses them: found by their name once, through
// file_place (file_open.h, file_output.h), and handled by a `file` from
// then on, every call checked. A failed call prints "Error: ROUTINE():
// Cannot VERB PATH!" and ends the run.
#ifndef QUILLORN_EXE_FILE_H
#define QUILLORN_EXE_FILE_H

#include <cstddef>
#include <cstdint>

#include "exe/platform/platform_files.h"

/// An open file: its handle, the name messages give it, and the lock it
/// holds, which goes with the handle. Closed when it goes away.
struct file {
    os_file handle = OS_NO_FILE;
    const char* path = nullptr;
    bool writable = false;  // opened for writing too

    file() = default;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    file(file&& other) noexcept;
    file& operator=(file&& other) noexcept;
    ~file();
};

/// What the open file is.
os_info file_info(const file& f, const char* routine);

/// Reads exactly `size` bytes at `offset`.
void file_read_at(const file& f, void* buf, std::size_t size,
                  std::uint64_t offset, const char* routine);

/// Reads up to `size` bytes from the current position; 0 at the end.
std::size_t file_read_some(const file& f, void* buf, std::size_t size,
                           const char* routine);

/// Takes a lock on the file, shared or exclusive, waiting for it; held
/// until file_unlock() or the close. A run that has waited about a second
/// says whom it waits for, once a run. Never call it holding another lock.
void file_lock(const file& f, bool shared, const char* routine);

/// Gives up the lock that the file holds.
void file_unlock(const file& f, const char* routine);

/// Closes the file; a failure is reported.
void file_close(file& f, const char* routine);

/// Prints "Error: ROUTINE(): Cannot VERB PATH!" and ends the run; what the
/// run had begun to write is undone as it ends.
[[noreturn]] void file_fail(const file& f, const char* routine,
                            const char* verb);

#endif
