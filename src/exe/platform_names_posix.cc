#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "exe/platform_names.h"
#include "exe/platform_posix.h"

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

// Where there are no hard links (Emscripten): the new name is taken by
// creating it, then the rename replaces that empty file of this run's own.
static bool take_then_rename(const char* from, const char* to, bool& exists)
{
    int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        exists = errno == EEXIST;
        return false;
    }
    (void)::close(fd);
    if (::rename(from, to) == 0)
        return true;
    (void)::unlink(to);
    return false;
}

// Without replacing: a hard link fails on an existing name, then the
// temporary name goes. For file systems without renameat2's flag. Once the
// link is made the file has its name, whether or not `from` goes.
static bool link_then_remove(const char* from, const char* to, bool& exists)
{
    if (::link(from, to) != 0) {
        exists = errno == EEXIST;
        if (errno == EMLINK || errno == EPERM || errno == ENOSYS)
            return take_then_rename(from, to, exists);
        return false;
    }
    (void)::unlink(from);
    return true;
}

bool os_rename(const char* from, const char* to, bool replace, bool& exists)
{
    exists = false;
    if (replace)
        return ::rename(from, to) == 0;
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        exists = errno == EEXIST;
        return false;
    }
#endif
    return link_then_remove(from, to, exists);
}

bool os_rename_over_locked()
{
    return true;
}

bool os_remove(const char* path)
{
    return ::unlink(path) == 0 || errno == ENOENT;
}

// Puts the folder part of `link` (up to its last "/") before `target`.
static bool join_to_folder(char* out, std::size_t size, const char* link,
                           const char* target)
{
    const char* slash = std::strrchr(link, '/');
    std::size_t folder = slash == nullptr ? 0 : slash - link + 1;
    std::size_t len = std::strlen(target);
    if (folder + len >= size)
        return false;
    std::memmove(out + folder, target, len + 1);
    if (out != link)
        std::memmove(out, link, folder);
    return true;
}

// The kernel's rule for protected symbolic links: in a sticky folder that
// anyone may write, only a link of the folder's owner or of the user who
// follows it is followed.
static bool may_follow(const char* link, const struct stat& st)
{
    char folder[OS_PATH_SIZE];
    std::size_t len = os_folder_length(link);
    if (len == 0) {
        folder[0] = '.';
        len = 1;
    } else {
        std::memcpy(folder, link, len);
    }
    folder[len] = '\0';
    struct stat dir {};
    if (::stat(folder, &dir) != 0)
        return false;
    bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || st.st_uid == dir.st_uid || st.st_uid == ::geteuid();
}

bool os_resolve_links(const char* path, char* out, std::size_t size)
{
    if (std::strlen(path) >= size)
        return false;
    std::memmove(out, path, std::strlen(path) + 1);
    char target[OS_PATH_SIZE];
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(out, &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        if (!may_follow(out, st))
            return false;
        ssize_t n = ::readlink(out, target, sizeof target - 1);
        if (n < 0)
            return false;
        target[n] = '\0';
        if (target[0] == '/') {
            if (static_cast<std::size_t>(n) >= size)
                return false;
            std::memcpy(out, target, static_cast<std::size_t>(n) + 1);
        } else if (!join_to_folder(out, size, out, target)) {
            return false;
        }
    }
    return false;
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

bool os_open_folder(const char* path, os_file& f)
{
    char folder[OS_PATH_SIZE];
    std::size_t len = os_folder_length(path);
    if (len >= sizeof folder)
        return false;
    std::memcpy(folder, path, len);
    folder[len] = '\0';
    int fd;
    do
        fd =
            ::open(len == 0 ? "." : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    f = fd;
    return fd >= 0;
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
