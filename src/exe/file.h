// Files as the program uses them: opened by file_open, owned by a `file`,
// every call checked. A failed call prints "Error: ROUTINE(): Cannot VERB
// PATH!" and ends the run.
#ifndef QUILLORN_EXE_FILE_H
#define QUILLORN_EXE_FILE_H

#include <cstddef>
#include <cstdint>

enum class open_mode {
    read,    // reading
    update,  // reading and writing, never truncated
    create,  // writing, created or truncated
    append,  // writing at the end, created if missing
};

/// An open file. Closing it on destruction only covers the error paths;
/// file_close() is the checked close.
struct file {
    int fd = -1;
    const char* path = nullptr;
    open_mode mode = open_mode::read;
    std::uint64_t start_size = 0;  // length when opened for appending
    bool created = false;          // the run made the file

    file() = default;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    file(file&& other) noexcept;
    file& operator=(file&&) = delete;
    ~file();
};

/// Opens `path`. Refuses a directory, and for writing the game file itself,
/// before anything in it is changed. `path` must outlive the file.
file file_open(const char* path, open_mode mode);

/// The length of the open file.
std::uint64_t file_size(const file& f, const char* routine);

/// Reads exactly `size` bytes at `offset`.
void file_read_at(const file& f, void* buf, std::size_t size,
                  std::uint64_t offset, const char* routine);

/// Reads up to `size` bytes from the current position; 0 at the end.
std::size_t file_read_some(const file& f, void* buf, std::size_t size,
                           const char* routine);

/// Writes all `size` bytes at the current position (the end, when
/// appending).
void file_write(const file& f, const void* buf, std::size_t size,
                const char* routine);

/// Closes the file, reporting a failed close.
void file_close(file& f, const char* routine);

/// Prints "Error: ROUTINE(): Cannot VERB PATH!" and ends the run. What the
/// run wrote is undone first: a file it created is removed, a file opened
/// for appending is cut back to its length when opened.
[[noreturn]] void file_fail(const file& f, const char* routine,
                            const char* verb);

// Unchecked, for a caller that must go on after a failure.
bool write_all_at(int fd, const void* buf, std::size_t size,
                  std::uint64_t offset);

#endif
