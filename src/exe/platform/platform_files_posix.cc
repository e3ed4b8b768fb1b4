#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "exe/platform/platform_files.h"
#include "exe/platform/platform_posix.h"

static int fd_of(os_file f)
{
    return static_cast<int>(f);
}

// The last part of a name is never followed as a link: the caller has
// followed every link already, and one put there since is refused. A
// terminal opened as a patch file is data, never the run's own terminal.
static int open_retry(int dir, const char* path, int flags, mode_t mode = 0666)
{
    int fd;
    do
        fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                      mode);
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
    case os_access::write:
    case os_access::write_stream:
        return O_WRONLY;
    case os_access::create_new:
    case os_access::create_private:
        return O_RDWR | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

bool posix_open_at(int dir, const char* path, os_access access, os_file& f)
{
    // A file made here is never a FIFO, and nothing may fail once it exists.
    if (access == os_access::create_new ||
        access == os_access::create_private) {
        bool own = access == os_access::create_private;
        int fd = open_retry(dir, path, access_flags(access), own ? 0600 : 0666);
        f = fd;
        return fd >= 0;
    }
    // A FIFO written as a stream waits for its reader, as reading one waits
    // for its writer.
    if (access == os_access::write_stream) {
        int fd = open_retry(dir, path, O_WRONLY);
        f = fd;
        return fd >= 0;
    }
    // A FIFO must not hold up the open; reading it may still wait.
    int fd = open_retry(dir, path, access_flags(access) | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (access == os_access::read_stream && ::fstat(fd, &st) == 0 &&
        S_ISFIFO(st.st_mode)) {
        // A stream is read as it comes, from a writer that may come later.
        (void)::close(fd);
        fd = open_retry(dir, path, O_RDONLY);
        f = fd;
        return fd >= 0;
    }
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
    info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.owner = static_cast<std::uint32_t>(st.st_uid);
}

bool os_stat(os_file f, os_info& info)
{
    struct stat st {};
    if (::fstat(fd_of(f), &st) != 0)
        return false;
    posix_fill_info(st, info);
    return true;
}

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

// The data and what it takes to read it back, its length included; the
// times of a file are not worth a second write to the disk.
bool os_sync(os_file f)
{
    int rc;
    do
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
        rc = ::fdatasync(fd_of(f));
#else
        rc = ::fsync(fd_of(f));
#endif
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

static bool flock_retry(os_file f, int how)
{
    int rc;
    do
        rc = ::flock(fd_of(f), how);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool os_lock(os_file f)
{
    return flock_retry(f, LOCK_EX);
}

bool os_try_lock(os_file f, bool shared, bool& busy)
{
    bool ok = flock_retry(f, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    busy = !ok && errno == EWOULDBLOCK;
    return ok;
}

bool os_lock_shared(os_file f)
{
    return flock_retry(f, LOCK_SH);
}

bool os_unlock(os_file f)
{
    return flock_retry(f, LOCK_UN);
}

int posix_dup(int fd)
{
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool os_close_keeping(os_file& f)
{
    int copy = posix_dup(fd_of(f));
#ifdef __EMSCRIPTEN__
    if (copy < 0)
        return true;
#endif
    if (copy < 0)
        return false;
    bool closed = ::close(fd_of(f)) == 0;
    f = copy;
    return closed;
}

bool os_truncate(os_file f, std::uint64_t size)
{
    int rc;
    do
        rc = ::ftruncate(fd_of(f), static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// An error that says the system will not let this user give the file what
// the old one had, rather than that something went wrong.
static bool not_allowed(int error)
{
    return error == EPERM || error == EACCES || error == ENOTSUP ||
           error == ERANGE || error == E2BIG;
}

#ifdef __EMSCRIPTEN__
// Its file systems keep no extended attributes.
static int copy_attributes(int /*from*/, int /*to*/)
{
    return 0;
}
#else
static bool no_attributes(int error)
{
    return error == ENOTSUP || error == ENODATA;
}

// Lists of attribute names and one value pass through here.
static std::array<char, 1 << 16> names_from;
static std::array<char, 1 << 16> names_to;
static std::array<char, 1 << 16> value;

static int list_names(int fd, std::array<char, 1 << 16>& names,
                      std::size_t& len)
{
    ssize_t n = ::flistxattr(fd, names.data(), names.size());
    len = n < 0 ? 0 : static_cast<std::size_t>(n);
    return n >= 0 || no_attributes(errno) ? 0 : errno;
}

static bool listed(const std::array<char, 1 << 16>& names, std::size_t len,
                   const char* name)
{
    for (std::size_t at = 0; at < len; at += std::strlen(&names[at]) + 1)
        if (std::strcmp(&names[at], name) == 0)
            return true;
    return false;
}

// `to` ends with exactly the extended attributes of `from`, ACLs among
// them: what a new file inherits from its folder is taken away again.
// Returns 0 or the error that stopped it.
static int copy_attributes(int from, int to)
{
    std::size_t len_from = 0;
    std::size_t len_to = 0;
    if (int error = list_names(from, names_from, len_from))
        return error;
    if (int error = list_names(to, names_to, len_to))
        return error;
    for (std::size_t at = 0; at < len_to; at += std::strlen(&names_to[at]) + 1)
        if (!listed(names_from, len_from, &names_to[at]) &&
            ::fremovexattr(to, &names_to[at]) != 0)
            return errno;
    for (std::size_t at = 0; at < len_from;
         at += std::strlen(&names_from[at]) + 1) {
        const char* name = &names_from[at];
        ssize_t n = ::fgetxattr(from, name, value.data(), value.size());
        if (n < 0 || ::fsetxattr(to, name, value.data(),
                                 static_cast<std::size_t>(n), 0) != 0)
            return errno;
    }
    return 0;
}
#endif

bool os_copy_identity(os_file from, os_file to, bool& kept)
{
    kept = false;
    struct stat st {};
    if (::fstat(fd_of(from), &st) != 0)
        return false;
    // The owner first: a change of owner clears the set-ID bits.
    int error = ::fchown(fd_of(to), st.st_uid, st.st_gid) == 0 ? 0 : errno;
    if (error == 0)
        error = copy_attributes(fd_of(from), fd_of(to));
    if (error == 0 && ::fchmod(fd_of(to), st.st_mode & 07777) != 0)
        error = errno;
    kept = error == 0;
    return error == 0 || not_allowed(error);
}

void os_file_stamp(os_file f, std::uint64_t& generation, std::uint64_t& born)
{
    generation = 0;
    born = 0;
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    // A file system that keeps neither answers with an error: none given.
    int version = 0;
    if (::ioctl(fd_of(f), FS_IOC_GETVERSION, &version) == 0)
        generation = static_cast<std::uint32_t>(version);
    struct statx st {};
    if (::statx(fd_of(f), "", AT_EMPTY_PATH, STATX_BTIME, &st) == 0 &&
        (st.stx_mask & STATX_BTIME) != 0)
        born = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000U +
               st.stx_btime.tv_nsec;
#else
    (void)f;
#endif
}

bool os_is_mount_root(os_file f)
{
#if defined(STATX_ATTR_MOUNT_ROOT) && !defined(__EMSCRIPTEN__)
    struct statx st {};
    return ::statx(fd_of(f), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) == 0 &&
           (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)f;
    return false;
#endif
}
