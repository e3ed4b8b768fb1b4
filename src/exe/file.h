// Files as the program uses them: opened by file_open (or, for writing, by
// the routines of file_output.h), owned by a `file`, every call checked. A
// failed call prints "Error: ROUTINE(): Cannot VERB PATH!" and ends the run.
#ifndef QUILLORN_EXE_FILE_H
#define QUILLORN_EXE_FILE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "exe/platform_files.h"
#include "exe/platform_names.h"
#include "exe/temp_file.h"

enum class open_mode {
    read,       // reading; a pipe or a device reads as a stream
    read_file,  // reading a regular file
    update,     // a regular file read, and written in place where it may be
    create,     // writing anew: file_create()
    append,     // adding to the end: file_append()
};

/// An open file. One that writes and is destroyed before it was committed
/// undoes what it wrote: the temporary file goes, the named file is left as
/// it was, or, written in place, is given its old bytes back.
struct file {
    os_file handle = OS_NO_FILE;
    const char* path = nullptr;  // as messages show it
    open_mode mode = open_mode::read;
    bool writable = false;  // update: opened for writing too
    bool in_place = false;  // written straight to a device or pipe
    bool direct = false;    // a regular file written in place
    bool holding = false;   // termination signals held until the end
    // create, append: the old file, locked; update: a second handle, the
    // way back after a failed close
    os_file locked = OS_NO_FILE;
    std::uint64_t copied = 0;    // append: bytes taken from the old file
    bool ends_line = true;       // append: those are none, or end with LF
    std::uint64_t old_size = 0;  // direct: the length it is given back
    std::uint64_t at = 0;        // direct: where the next byte goes
    mutable const char* routine = "file_open";  // the last to use it
    std::array<char, OS_PATH_SIZE> name{};      // the name on the disk
    temp_file temp;  // the new bytes, or, direct, the old ones

    file() = default;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    file(file&& other) noexcept;
    file& operator=(file&& other) noexcept;
    ~file();
};

/// Opens `path`, matched to the disk without regard to case, for reading
/// or updating. Refuses a directory, and a file that is not regular for
/// read_file and update. `path` must outlive the file.
file file_open(const char* path, open_mode mode);

/// The length of the open file.
std::uint64_t file_size(const file& f, const char* routine);

/// Reads exactly `size` bytes at `offset`.
void file_read_at(const file& f, void* buf, std::size_t size,
                  std::uint64_t offset, const char* routine);

/// Reads up to `size` bytes from the current position; 0 at the end.
std::size_t file_read_some(const file& f, void* buf, std::size_t size,
                           const char* routine);

/// Writes all `size` bytes at the current position.
void file_write(const file& f, const void* buf, std::size_t size,
                const char* routine);

/// Takes an exclusive lock on the file, waiting for it; held until it is
/// closed.
void file_lock(const file& f, const char* routine);

/// Takes a shared lock on the file, waiting for it, if it is one that
/// another run may write; held until file_unlock() or the close.
void file_lock_shared(const file& f, const char* routine);

/// Gives up the lock that the file holds.
void file_unlock(const file& f, const char* routine);

/// Takes the lock on `h`, the handle of `f` or of the file it replaces,
/// waiting for it. A run that has waited about a second says once whom it
/// waits for. False if the lock cannot be had.
bool file_wait_for_lock(const file& f, os_file h, bool shared);

/// Closes a file that was read or updated.
void file_close(file& f, const char* routine);

/// Prints "Error: ROUTINE(): Cannot VERB PATH!" and ends the run, undoing
/// what was written to `f` first.
[[noreturn]] void file_fail(const file& f, const char* routine,
                            const char* verb);

/// Gives back what `f` holds and removes its temporary file, if any: what
/// a file not committed leaves. A removal that fails is reported.
void file_undo(file& f);

#endif
