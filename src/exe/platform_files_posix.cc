/*
 * Carries out file operations on POSIX descriptors behind the opaque os_file value. os_open()
 * yields the descriptor, the other calls get it back through fd_of(), and os_close() gives it up.
 * Opening, reading, writing, syncing and locking start again when a signal interrupts them, while
 * closing does not. Failure is reported as false, with no message. posix_fill_info() has external
 * linkage so that a stat by path can share the conversion.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exe/platform_files.h"
#include "exe/platform_posix.h"

static int fd_of(os_file f)
{
    return static_cast<int>(f);
}

// The mode 0666 matters only with O_CREAT and is narrowed by the umask. O_CLOEXEC keeps the
// descriptor out of programs started by exec.
static int open_retry(const char* path, int flags)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

static int access_flags(os_access access)
{
    switch (access) {
    case os_access::read:
    case os_access::read_stream:
        return O_RDONLY;
    case os_access::update:
        return O_RDWR;
    case os_access::create_new:
        return O_RDWR | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

bool os_open(const char* path, os_access access, os_file& f)
{
    // A file made here is never a FIFO, and nothing may fail once it exists.
    if (access == os_access::create_new) {
        // O_EXCL makes this fail if the name exists, even as a dangling link.
        int fd = open_retry(path, access_flags(access));
        f = fd;
        return fd >= 0;
    }
    // A FIFO must not hold up the open; reading it may still wait.
    int fd = open_retry(path, access_flags(access) | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    // Without O_NONBLOCK the second open waits for a writer; a read with no writer yet would
    // report the end at once.
    if (access == os_access::read_stream && ::fstat(fd, &st) == 0 &&
        S_ISFIFO(st.st_mode)) {
        // A stream is read as it comes, from a writer that may come later.
        (void)::close(fd);
        fd = open_retry(path, O_RDONLY);
        f = fd;
        return fd >= 0;
    }
    // Only O_NONBLOCK is cleared and the other status flags stay, so later reads wait instead of
    // failing with EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        (void)::close(fd);
        return false;
    }
    f = fd;
    return true;
}

bool os_close(os_file f)
{
    // Linux releases the descriptor even when close fails: never retry.
    return ::close(fd_of(f)) == 0;
}

void posix_fill_info(const struct stat& st, os_info& info)
{
    info.kind = S_ISREG(st.st_mode)   ? os_kind::regular
                : S_ISDIR(st.st_mode) ? os_kind::directory
                                      : os_kind::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.volume = static_cast<std::uint64_t>(st.st_dev);
    info.index = static_cast<std::uint64_t>(st.st_ino);
    // The file type bits are dropped: 0100644 becomes 0644.
    info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
}

bool os_stat(os_file f, os_info& info)
{
    struct stat st {};
    if (::fstat(fd_of(f), &st) != 0)
        return false;
    posix_fill_info(st, info);
    return true;
}

// Makes one successful read, which may bring less than `size`; `got` of 0 for a nonzero `size`
// means the end. On failure `got` is untouched.
bool os_read(os_file f, void* buf, std::size_t size, std::size_t& got)
{
    for (;;) {
        ssize_t n = ::read(fd_of(f), buf, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

bool os_read_at(os_file f, void* buf, std::size_t size, std::uint64_t offset,
                std::size_t& got)
{
    auto* p = static_cast<unsigned char*>(buf);
    got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd_of(f), p + got, size - got,
                            static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // The end of the file is no failure: 10 bytes asked at offset 100 of a 106-byte file give
        // true with `got` 6.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool os_write(os_file f, const void* buf, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0) {
        ssize_t n = ::write(fd_of(f), p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A count of 0 is taken as failure, or the loop could spin forever. Bytes written before a
        // failure stay written.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool os_write_at(os_file f, const void* buf, std::size_t size,
                 std::uint64_t offset)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    // Each round moves the pointer and the offset by `done`; pwrite leaves the file position
    // alone.
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd_of(f), p + done, size - done,
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool os_sync(os_file f)
{
    int rc;
    do
        rc = ::fsync(fd_of(f));
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Waits until the lock is free. An flock lock is advisory and belongs to the open file, so closing
// its last descriptor releases it.
bool os_lock(os_file f)
{
    int rc;
    do
        rc = ::flock(fd_of(f), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool os_set_mode(os_file f, std::uint32_t mode)
{
    return ::fchmod(fd_of(f), static_cast<mode_t>(mode)) == 0;
}
