#include "exe/file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fail.h"
#include "exe/game_exe.h"

file::file(file&& other) noexcept
    : fd(other.fd), path(other.path), mode(other.mode),
      start_size(other.start_size), created(other.created)
{
    other.fd = -1;
}

file::~file()
{
    if (fd >= 0)
        ::close(fd);
}

static int open_flags(open_mode mode)
{
    switch (mode) {
    case open_mode::read:
        return O_RDONLY;
    case open_mode::update:
        return O_RDWR;
    case open_mode::create:
        return O_WRONLY | O_CREAT;
    case open_mode::append:
        return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

static int open_retry(const char* path, int flags)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Notes whether the run creates the file, so that a failure can remove it
// and leave the folder as the run found it.
static int open_noting_creation(file& f)
{
    int flags = open_flags(f.mode);
    if ((flags & O_CREAT) == 0)
        return open_retry(f.path, flags);
    int fd = open_retry(f.path, flags & ~O_CREAT);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = open_retry(f.path, flags | O_EXCL);
    if (fd >= 0) {
        f.created = true;
        return fd;
    }
    // A dangling link or a file that appeared meanwhile: open it as it is.
    return errno == EEXIST ? open_retry(f.path, flags) : fd;
}

// Undoes what the run wrote into a file opened for writing.
static void undo_writing(const file& f)
{
    if (f.created)
        (void)::unlink(f.path);
    else if (f.mode == open_mode::append && f.fd >= 0)
        (void)::ftruncate(f.fd, static_cast<off_t>(f.start_size));
    else if (f.mode == open_mode::append)
        (void)::truncate(f.path, static_cast<off_t>(f.start_size));
}

// Nothing has been written yet, and an appended file's length may be unknown.
[[noreturn]] static void open_fail(const file& f)
{
    if (f.created)
        (void)::unlink(f.path);
    fail("Error: file_open(): Cannot open %s!\n", f.path);
}

file file_open(const char* path, open_mode mode)
{
    file f;
    f.path = path;
    f.mode = mode;
    f.fd = open_noting_creation(f);
    if (f.fd < 0)
        open_fail(f);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode))
        open_fail(f);
    bool writing = mode == open_mode::create || mode == open_mode::append;
    if (writing && is_game_file(st))
        fail("Error: file_open(): %s is the game file %s!\n", path,
             game_file_name());
    // Truncating only now, after the check above, keeps the game file safe
    // from a patch file name that links to it.
    if (mode == open_mode::create && S_ISREG(st.st_mode) && st.st_size != 0 &&
        ::ftruncate(f.fd, 0) != 0)
        open_fail(f);
    if (mode == open_mode::append)
        f.start_size = static_cast<std::uint64_t>(st.st_size);
    return f;
}

std::uint64_t file_size(const file& f, const char* routine)
{
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        file_fail(f, routine, "read");
    return static_cast<std::uint64_t>(st.st_size);
}

static bool read_all_at(int fd, void* buf, std::size_t size,
                        std::uint64_t offset)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool write_all_at(int fd, const void* buf, std::size_t size,
                  std::uint64_t offset)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

void file_read_at(const file& f, void* buf, std::size_t size,
                  std::uint64_t offset, const char* routine)
{
    if (!read_all_at(f.fd, buf, size, offset))
        file_fail(f, routine, "read");
}

std::size_t file_read_some(const file& f, void* buf, std::size_t size,
                           const char* routine)
{
    for (;;) {
        ssize_t n = ::read(f.fd, buf, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            file_fail(f, routine, "read");
    }
}

void file_write(const file& f, const void* buf, std::size_t size,
                const char* routine)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0) {
        ssize_t n = ::write(f.fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            file_fail(f, routine, "write");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void file_close(file& f, const char* routine)
{
    int fd = f.fd;
    f.fd = -1;
    // Linux releases the descriptor even when close fails; never retry.
    if (::close(fd) != 0) {
        undo_writing(f);
        fail("Error: %s(): Cannot close %s!\n", routine, f.path);
    }
}

void file_fail(const file& f, const char* routine, const char* verb)
{
    undo_writing(f);
    fail("Error: %s(): Cannot %s %s!\n", routine, verb, f.path);
}
