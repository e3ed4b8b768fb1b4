#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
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
    if (p != r.rest && (r.len == 0 || r.out[r.len - 1] != '/')) {
        if (r.len + 1 >= r.size)
            return false;
        r.out[r.len++] = '/';
    }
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

// The resolver writes the result through r.out, which the check cannot see.
// NOLINTNEXTLINE(readability-non-const-parameter)
bool os_resolve_links(const char* path, char* out, std::size_t size)
{
    if (size == 0)
        return false;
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
