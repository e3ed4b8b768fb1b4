/*
 * Implements the platform calls for POSIX: input and output on descriptors, work on names and
 * folders, and the handling of termination signals. Files pass from os_open() through the other
 * calls to os_close() as an os_file that holds the descriptor. os_start() has to run before
 * signals are held, since it fills the mask that os_hold_signals() and os_release_signals() use.
 * The path registered by os_set_temp() is shared with the signal handler, which deletes that file
 * before the run ends.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exe/platform.h"

static int fd_of(os_file f)
{
    return static_cast<int>(f);
}

// Repeats the open while a signal interrupts it, as an open that waits for a FIFO's writer can be.
// The descriptor is closed on exec.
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
        // On failure `f` becomes -1 here, while a failed first open below leaves it as it was.
        int fd = open_retry(path, access_flags(access));
        f = fd;
        return fd >= 0;
    }
    // A FIFO must not hold up the open; reading it may still wait.
    int fd = open_retry(path, access_flags(access) | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (access == os_access::read_stream && ::fstat(fd, &st) == 0 &&
        S_ISFIFO(st.st_mode)) {
        // A stream is read as it comes, from a writer that may come later.
        (void)::close(fd);
        // This open blocks until a writer appears. The first descriptor could not serve, because
        // reading a FIFO that has no writer returns 0, which looks like the end.
        fd = open_retry(path, O_RDONLY);
        f = fd;
        return fd >= 0;
    }
    int flags = ::fcntl(fd, F_GETFL);
    // The descriptor goes back to blocking mode, so that callers never have to handle EAGAIN from
    // it.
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

// Device and inode together identify a file, so two names lead to the same one if both `volume`
// and `index` match.
static void fill_info(const struct stat& st, os_info& info)
{
    info.kind = S_ISREG(st.st_mode)   ? os_kind::regular
                : S_ISDIR(st.st_mode) ? os_kind::directory
                                      : os_kind::other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.volume = static_cast<std::uint64_t>(st.st_dev);
    info.index = static_cast<std::uint64_t>(st.st_ino);
    info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
}

bool os_stat(os_file f, os_info& info)
{
    struct stat st {};
    if (::fstat(fd_of(f), &st) != 0)
        return false;
    fill_info(st, info);
    return true;
}

bool os_stat_path(const char* path, os_info& info)
{
    struct stat st {};
    if (::stat(path, &st) == 0) {
        fill_info(st, info);
        return true;
    }
    // A path that leads nowhere is an answer, not a failure: the result is true with a default
    // `info`. Other errors, such as a folder that may not be searched, give false.
    info = os_info{};
    return errno == ENOENT || errno == ENOTDIR;
}

bool os_exists(const char* path)
{
    struct stat st {};
    // lstat does not follow a link at the end, so a dangling link counts as an existing name.
    return ::lstat(path, &st) == 0;
}

bool os_read(os_file f, void* buf, std::size_t size, std::size_t& got)
{
    for (;;) {
        // A short count is passed on as it is, which lets a pipe or terminal deliver what it has
        // without waiting for a full buffer.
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
    // Goes on after short reads, so true with `got` below `size` means that the file ended. After
    // a failure `got` still counts the bytes read before it.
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
    // A write may take only part: if 4096 of 10000 bytes go, the next round starts at `p` + 4096
    // with 5904 left. A `size` of 0 succeeds without a call.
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
        // The offset is given with each call, so the position that os_write() uses does not move.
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

// Takes an exclusive lock on the whole file and waits for it; only programs that also call flock
// are held back.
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

// Where there are no hard links (Emscripten): the new name is taken by
// creating it, then the rename replaces that empty file of this run's own.
static bool take_then_rename(const char* from, const char* to, bool& exists)
{
    // O_EXCL lets one run at most create the name, so the later rename cannot replace a file that
    // was there before.
    int fd = open_retry(to, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) {
        exists = errno == EEXIST;
        return false;
    }
    (void)::close(fd);
    // If the rename fails, the empty file made above is removed, so that the name is free again.
    if (::rename(from, to) == 0)
        return true;
    (void)::unlink(to);
    return false;
}

// Without replacing: a hard link fails on an existing name, then the
// temporary name goes. For systems without renameat2's flag.
static bool link_then_remove(const char* from, const char* to, bool& exists)
{
    if (::link(from, to) != 0) {
        exists = errno == EEXIST;
        // These errors mean that a link cannot be made here, by its count, the file system or the
        // system itself. None is EEXIST, so `exists` is still false when the other way is tried.
        if (errno == EMLINK || errno == EPERM || errno == ENOSYS)
            return take_then_rename(from, to, exists);
        return false;
    }
    return ::unlink(from) == 0;
}

bool os_rename(const char* from, const char* to, bool replace, bool& exists)
{
    exists = false;
    if (replace)
        return ::rename(from, to) == 0;
#ifdef RENAME_NOREPLACE
    // Checks and renames in one step, so no other process can create `to` in between.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL comes from a file system without the flag and ENOSYS from a kernel without the call;
    // both fall through to the link. Other errors are final.
    if (errno != EINVAL && errno != ENOSYS) {
        exists = errno == EEXIST;
        return false;
    }
#endif
    return link_then_remove(from, to, exists);
}

// A name that is already gone counts as removed.
bool os_remove(const char* path)
{
    return ::unlink(path) == 0 || errno == ENOENT;
}

// Puts the folder part of `link` (up to its last "/") before `target`.
static bool join_to_folder(char* out, std::size_t size, const char* link,
                           const char* target)
{
    const char* slash = std::strrchr(link, '/');
    // The slash is counted in: for the link "a/b/link" the folder is 4 characters, and the target
    // "../x" gives "a/b/../x". That needs a `size` of at least 9, with the final zero.
    std::size_t folder = slash == nullptr ? 0 : slash - link + 1;
    std::size_t len = std::strlen(target);
    if (folder + len >= size)
        return false;
    // The target goes in first, over the link's own name. When `out` is `link`, the folder part
    // already stands in place.
    std::memmove(out + folder, target, len + 1);
    if (out != link)
        std::memmove(out, link, folder);
    return true;
}

// Follows links at the end of the path only; links among its folders stay as written. Each round
// replaces `out` by the link's target until it names something else.
bool os_resolve_links(const char* path, char* out, std::size_t size)
{
    if (std::strlen(path) >= size)
        return false;
    std::memmove(out, path, std::strlen(path) + 1);
    char target[OS_PATH_SIZE];
    // The limit ends a circle of links, which then gives false.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A missing name is a valid result, since the last link may point at a file still to be
        // created.
        if (::lstat(out, &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        // readlink adds no final zero, so one byte is kept back for it.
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
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared after each entry because `visit` may have changed it.
        errno = 0;
    }
    return errno == 0;
}

bool os_is_separator(char c)
{
    return c == '/';
}

unsigned long os_process_id()
{
    return static_cast<unsigned long>(::getpid());
}

static const int TERMINATION_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static char temp_path[OS_PATH_SIZE];
// Read by the handler, hence the type; nonzero only while `temp_path` holds a complete path.
static volatile sig_atomic_t temp_set = 0;
static int hold_depth = 0;
static sigset_t held_mask;

// Restores the default action and raises the signal again, so that the parent sees a run ended by
// that signal. The signal is blocked inside its handler, so it takes effect on return.
static void on_termination(int sig)
{
    if (temp_set != 0)
        (void)::unlink(temp_path);
    (void)::signal(sig, SIG_DFL);
    (void)::raise(sig);
}

static void open_standard_streams()
{
    // open returns the lowest free descriptor, and going upwards makes that `fd` itself. A gap
    // left here could be filled by a data file, and messages would then be printed into it.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
            ::open("/dev/null", O_RDWR) != fd)
            ::_exit(255);
}

void os_start()
{
    // With the two signals below ignored, a write to a closed pipe or past the file size limit
    // fails with an error instead of ending the run.
    open_standard_streams();
    (void)::signal(SIGPIPE, SIG_IGN);
    (void)::signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&held_mask);
    for (int sig : TERMINATION_SIGNALS) {
        // Added before the check for ignored signals, so the mask covers the whole list.
        sigaddset(&held_mask, sig);
        struct sigaction old {};
        // A signal the caller chose to ignore stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act {};
        act.sa_handler = on_termination;
        sigemptyset(&act.sa_mask);
        (void)::sigaction(sig, &act, nullptr);
    }
}

void os_set_temp(const char* path)
{
    // Cleared before the copy, so that a signal arriving in the middle never deletes a
    // half-written path. Null or a path too long for the buffer leaves nothing registered.
    temp_set = 0;
    if (path == nullptr || std::strlen(path) >= sizeof temp_path)
        return;
    std::memcpy(temp_path, path, std::strlen(path) + 1);
    temp_set = 1;
}

void os_hold_signals()
{
    // Holds nest: of two holds and two releases, the first hold blocks and the last release
    // unblocks. Each hold needs its own release.
    if (hold_depth++ == 0)
        (void)::sigprocmask(SIG_BLOCK, &held_mask, nullptr);
}

void os_release_signals()
{
    // A signal that came in the meantime is delivered as it is unblocked, so the run may end
    // inside this call.
    if (--hold_depth == 0)
        (void)::sigprocmask(SIG_UNBLOCK, &held_mask, nullptr);
}
