#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exe/platform/platform_folders.h"
#include "exe/platform/platform_posix.h"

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
    // A length equal to the array's size is refused too, since the terminating zero needs the last
    // byte.
    if (length >= d.path.size())
        return false;
    std::memcpy(d.path.data(), path, length);
    d.path[length] = '\0';
    const char* at = length == 0 ? "." : d.path.data();
    int fd = open_folder_retry(at, O_RDONLY);
    // Set before the O_PATH attempt, so a folder opened that way stays unlisted: fsync() refuses
    // such a descriptor, and os_sync_folder() must then go by the file.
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
    // Forgetting the handle makes a second call harmless; otherwise it could close an unrelated
    // file that had been given the same number.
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
    // A name too long for the folder names no file (a journal's name beside
    // a file whose own name is as long as a name may be).
    if (::fstatat(dir_fd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENAMETOOLONG;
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
    // Flags of 0 link a symbolic link itself, not its target. Until the unlink both names lead to
    // the one file.
    if (::linkat(dir, from, dir, to, 0) == 0) {
        (void)::unlinkat(dir, from, 0);
        return os_renamed::done;
    }
    // These errors say that no link can be made here, so the next way is tried; EEXIST, for one,
    // ends it as exists.
    if (errno != EMLINK && errno != EPERM && errno != ENOSYS)
        return rename_error(errno);
    int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return rename_error(errno);
    (void)::close(fd);
    if (::renameat(dir, from, dir, to) == 0)
        return os_renamed::done;
    // Saved first, because removing the placeholder may overwrite errno.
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
    // Only these two lead on to the fallback. An existing name gives EEXIST, which is reported at
    // once.
    if (errno != EINVAL && errno != ENOSYS)
        return rename_error(errno);
#endif
    if (how == os_rename::exchange)
        return os_renamed::unsupported;
    return without_replacing(dir, from, to);
}

bool os_rename_over_locked()
{
    // A flock() lock belongs to the open file, not to its name, so renaming does not disturb it.
    return true;
}

bool os_remove_at(const os_folder& d, const char* name, const os_info& was)
{
    struct stat st {};
    if (::fstatat(dir_fd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // An inode number is unique only within its device, so both must match: inode 12 on another
    // device is a different file and is left alone.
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

// Only names whose entry gives the file's index are looked at: a file
// system whose entries give another one counts too few, which is safe.
bool os_count_links_in(const os_folder& d, os_file /*f*/, const os_info& info,
                       std::uint64_t& count)
{
    count = 0;
#ifdef __EMSCRIPTEN__
    int fd = open_folder_retry(*d.path.data() == '\0' ? "." : d.path.data(),
                               O_RDONLY);
#else
    // A handle of its own, so that the folder's is read from nowhere.
    int fd;
    do
        fd = ::openat(dir_fd(d), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
#endif
    if (fd < 0)
        return errno == EACCES;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        (void)::close(fd);
        return false;
    }
    bool read = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            read = errno == 0;
            break;
        }
        if (static_cast<std::uint64_t>(entry->d_ino) != info.index)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
            0) {
            // A name gone meanwhile no longer leads to the file.
            read = errno == ENOENT;
            if (!read)
                break;
            continue;
        }
        os_info at;
        posix_fill_info(st, at);
        if (os_same_file(at, info))
            ++count;
    }
    (void)::closedir(dir);
    return read;
}
