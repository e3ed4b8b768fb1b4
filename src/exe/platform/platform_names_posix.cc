#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "exe/platform/platform_names.h"
#include "exe/platform/platform_posix.h"

bool os_stat_path(const char* path, os_info& info)
{
    struct stat st {};
    if (::stat(path, &st) == 0) {
        posix_fill_info(st, info);
        return true;
    }
    info = os_info{};
    return errno == ENOENT || errno == ENOTDIR;
}

bool os_exists(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// The kernel's rule for protected symbolic links: in a sticky folder that
// anyone may write, only a link of the folder's owner or of the user who
// follows it is followed. `folder` holds no links.
static bool may_follow(const char* folder, const struct stat& link)
{
    struct stat dir {};
    if (::stat(*folder == '\0' ? "." : folder, &dir) != 0)
        return false;
    bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == dir.st_uid || link.st_uid == ::geteuid();
}

namespace {

// A path being resolved: `out` holds the parts already known to be no
// links, `rest` what is still to be looked at.
struct resolving {
    char* out;
    std::size_t size;
    std::size_t len = 0;
    char rest[OS_PATH_SIZE];
};

}  // namespace

// Puts `target`, what a link read, in front of what is left of the path
// after the link, `after` (empty, or from its next separator on).
static bool splice(resolving& r, const char* target, std::size_t n,
                   const char* after)
{
    std::size_t tail = std::strlen(after);
    if (n + tail >= sizeof r.rest)
        return false;
    std::memmove(r.rest + n, after, tail + 1);
    std::memcpy(r.rest, target, n);
    if (target[0] == '/')
        r.len = 0;
    return true;
}

// Takes the next part of `rest` onto `out`; sets `done` when none is left.
static bool take_part(resolving& r, int& hops, bool& done)
{
    const char* p = r.rest;
    while (*p == '/')
        ++p;
    if (r.len + 1 >= r.size)
        return false;
    if (p != r.rest && (r.len == 0 || r.out[r.len - 1] != '/'))
        r.out[r.len++] = '/';
    r.out[r.len] = '\0';
    std::size_t n = std::strcspn(p, "/");
    if (n == 0) {
        done = true;
        return true;
    }
    char folder[OS_PATH_SIZE];
    std::memcpy(folder, r.out, r.len + 1);
    std::size_t tail = std::strlen(p);
    if (r.len + tail >= r.size)
        return false;
    std::memcpy(r.out + r.len, p, n);
    r.out[r.len + n] = '\0';
    struct stat st {};
    if (::lstat(r.out, &st) != 0) {
        // Nothing more to follow: the rest is taken as written.
        std::memcpy(r.out + r.len, p, tail + 1);
        done = true;
        return errno == ENOENT || errno == ENOTDIR;
    }
    if (!S_ISLNK(st.st_mode)) {
        r.len += n;
        std::memmove(r.rest, p + n, tail - n + 1);
        return true;
    }
    char target[OS_PATH_SIZE];
    ssize_t got = ::readlink(r.out, target, sizeof target - 1);
    r.out[r.len] = '\0';
    if (++hops > 40 || got <= 0 || !may_follow(folder, st))
        return false;
    target[got] = '\0';
    return splice(r, target, static_cast<std::size_t>(got), p + n);
}

bool os_resolve_links(const char* path, char* out, std::size_t size)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    resolving r{out, size, 0, {}};
    if (std::strlen(path) >= sizeof r.rest)
        return false;
    std::memcpy(r.rest, path, std::strlen(path) + 1);
    int hops = 0;
    for (bool done = false; !done;)
        if (!take_part(r, hops, done))
            return false;
    return true;
}

bool os_list_dir(const char* dir, void (*visit)(const char* name, void* ctx),
                 void* ctx)
{
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir), ::closedir);
    if (!d)
        return false;
    errno = 0;
    while (const dirent* entry = ::readdir(d.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            visit(name, ctx);
        errno = 0;
    }
    return errno == 0;
}

std::size_t os_folder_length(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

bool os_is_separator(char c)
{
    return c == '/';
}

bool os_is_device_name(const char* /*name*/)
{
    return false;
}

static int open_folder_retry(const char* path, int flags)
{
    int fd;
    do
        fd = ::open(path, flags | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool os_open_folder(const char* path, std::size_t length, os_folder& d)
{
    if (length >= d.path.size())
        return false;
    std::memcpy(d.path.data(), path, length);
    d.path[length] = '\0';
    const char* at = length == 0 ? "." : d.path.data();
    int fd = open_folder_retry(at, O_RDONLY);
    d.listed = fd >= 0;
#ifdef O_PATH
    // A folder that may be entered but not read still takes names.
    if (fd < 0 && errno == EACCES)
        fd = open_folder_retry(at, O_PATH);
#endif
    d.handle = fd;
    return fd >= 0;
}

bool os_copy_folder(const os_folder& from, os_folder& to)
{
    to.path = from.path;
    to.listed = from.listed;
#ifdef __EMSCRIPTEN__
    // Its second descriptors of a folder find no names: it is opened again.
    int fd = open_folder_retry(*to.path.data() == '\0' ? "." : to.path.data(),
                               O_RDONLY);
#else
    int fd = posix_dup(static_cast<int>(from.handle));
#endif
    to.handle = fd;
    return fd >= 0;
}

void os_close_folder(os_folder& d)
{
    if (d.handle != OS_NO_FILE)
        (void)::close(static_cast<int>(d.handle));
    d.handle = OS_NO_FILE;
}

static int dir_fd(const os_folder& d)
{
    return static_cast<int>(d.handle);
}

bool os_stat_at(const os_folder& d, const char* name, os_info& info)
{
    struct stat st {};
    info = os_info{};
    if (::fstatat(dir_fd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    posix_fill_info(st, info);
    if (S_ISLNK(st.st_mode))
        info.kind = os_kind::link;
    return true;
}

bool os_open_at(const os_folder& d, const char* name, os_access access,
                os_file& f)
{
    return posix_open_at(dir_fd(d), name, access, f);
}

static os_renamed rename_error(int error)
{
    if (error == EEXIST)
        return os_renamed::exists;
    if (error == EBUSY || error == EXDEV)
        return os_renamed::busy;
    return os_renamed::failed;
}

// Where renameat2() cannot refuse to replace (an older kernel or file
// system, Emscripten): a hard link fails on an existing name, then the
// temporary name goes; with no hard links either, the name is taken by
// creating it, and the rename replaces that empty file of this run's own.
static os_renamed without_replacing(int dir, const char* from, const char* to)
{
    if (::linkat(dir, from, dir, to, 0) == 0) {
        (void)::unlinkat(dir, from, 0);
        return os_renamed::done;
    }
    if (errno != EMLINK && errno != EPERM && errno != ENOSYS)
        return rename_error(errno);
    int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return rename_error(errno);
    (void)::close(fd);
    if (::renameat(dir, from, dir, to) == 0)
        return os_renamed::done;
    int error = errno;
    (void)::unlinkat(dir, to, 0);
    return rename_error(error);
}

os_renamed os_rename_at(const os_folder& d, const char* from, const char* to,
                        os_rename how)
{
    int dir = dir_fd(d);
    if (how == os_rename::replace)
        return ::renameat(dir, from, dir, to) == 0 ? os_renamed::done
                                                   : rename_error(errno);
#ifdef RENAME_EXCHANGE
    unsigned flags =
        how == os_rename::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(dir, from, dir, to, flags) == 0)
        return os_renamed::done;
    if (errno != EINVAL && errno != ENOSYS)
        return rename_error(errno);
#endif
    if (how == os_rename::exchange)
        return os_renamed::unsupported;
    return without_replacing(dir, from, to);
}

bool os_rename_over_locked()
{
    return true;
}

bool os_remove_at(const os_folder& d, const char* name, const os_info& was)
{
    struct stat st {};
    if (::fstatat(dir_fd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (static_cast<std::uint64_t>(st.st_dev) != was.volume ||
        static_cast<std::uint64_t>(st.st_ino) != was.index)
        return true;
    return ::unlinkat(dir_fd(d), name, 0) == 0 || errno == ENOENT;
}

bool os_sync_folder(const os_folder& d, os_file on_it)
{
    int fd = d.listed ? dir_fd(d) : static_cast<int>(on_it);
    int rc;
    do {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
        rc = d.listed ? ::fsync(fd) : ::syncfs(fd);
#else
        rc = ::fsync(fd);
#endif
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}
