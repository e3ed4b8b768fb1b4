/* Loaded with LD_PRELOAD, makes one call of one file I/O function fail.
 *
 *   QUILLORN_FAULT_CALL   the function: open (open, open64, openat,
 *                         openat64), read, pread, write, pwrite, lseek,
 *                         fstat (fstatat), ftruncate, fsync (fdatasync,
 *                         syncfs),
 *                         close, rename (renameat), renameat2, link
 *                         (linkat), unlink (unlinkat), fchmod, flock or
 *                         fcntl
 *   QUILLORN_FAULT_AT     N: the Nth counted call fails (0: none does)
 *   QUILLORN_FAULT_ERRNO  the errno it fails with (a number)
 *   QUILLORN_FAULT_STICKY if set, every call from the Nth on fails
 *   QUILLORN_FAULT_SHORT  if set, the Nth write or pwrite writes half of
 *                         its bytes and says so, and the next one fails
 *   QUILLORN_FAULT_ALWAYS "NAME:ERRNO,NAME:ERRNO": functions that fail on
 *                         every call besides, with no count
 *   QUILLORN_FAULT_COUNT  file that receives, at exit, the number of
 *                         counted calls of the function
 *   QUILLORN_FAULT_DELAY  MS: the Nth call waits so long and then runs as
 *                         usual instead of failing, so that a test can act
 *                         meanwhile
 *   QUILLORN_FAULT_DELAY_NOTE  file made as that wait begins, so that the
 *                         test knows when to act
 *   QUILLORN_FAULT_RELEASE  file whose making ends that wait before its
 *                         time, so that the test says when the run goes on
 *   QUILLORN_FAULT_FILE   an extended regular expression: only calls that
 *                         touch a file whose name it matches count; a
 *                         call on a name (open, fstatat, unlink, the new
 *                         name of a rename or link) touches that name,
 *                         one on a descriptor the name it has now, and
 *                         one on a folder or its descriptor touches "/"
 *   QUILLORN_FAULT_COMMIT "CALL:REGEX,...": the run has committed once one
 *                         such call succeeded on a name REGEX matches;
 *                         "void:REGEX" once such a file, zeroed at its
 *                         start or emptied, has been flushed
 *   QUILLORN_FAULT_PHASE  "before" or "after" that: only calls made then
 *                         count
 *   QUILLORN_FAULT_REPORT file that receives, as the first call fails, the
 *                         name it touched and its phase ("T.FRT before")
 *
 * Calls on descriptors 0 to 2 are not counted: the console is not the
 * target. A failing write or pwrite first writes half of its bytes, so a
 * caller that takes a failed write for one that changed nothing is caught;
 * but not with EINTR, which a write gives only where it wrote nothing.
 * A failing close still closes, as Linux does. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static void load_symbol(void* out, size_t size, const char* name)
{
    void* sym = dlsym(RTLD_NEXT, name);
    if (sym == NULL || size != sizeof sym)
        abort();
    /* ISO C has no conversion from void* to a function pointer. */
    memcpy(out, &sym, size);
}

#define REAL(name, ret, params)                                                \
    typedef ret(*name##_fn) params;                                            \
    static name##_fn real_##name(void)                                         \
    {                                                                          \
        static name##_fn fn;                                                   \
        if (fn == NULL)                                                        \
            load_symbol(&fn, sizeof fn, #name);                                \
        return fn;                                                             \
    }

REAL(open, int, (const char*, int, ...))
REAL(open64, int, (const char*, int, ...))
REAL(openat, int, (int, const char*, int, ...))
REAL(openat64, int, (int, const char*, int, ...))
REAL(read, ssize_t, (int, void*, size_t))
REAL(pread, ssize_t, (int, void*, size_t, off_t))
REAL(pread64, ssize_t, (int, void*, size_t, off64_t))
REAL(write, ssize_t, (int, const void*, size_t))
REAL(pwrite, ssize_t, (int, const void*, size_t, off_t))
REAL(pwrite64, ssize_t, (int, const void*, size_t, off64_t))
REAL(lseek, off_t, (int, off_t, int))
REAL(lseek64, off64_t, (int, off64_t, int))
REAL(fstat, int, (int, struct stat*))
REAL(fstat64, int, (int, struct stat64*))
REAL(ftruncate, int, (int, off_t))
REAL(ftruncate64, int, (int, off64_t))
REAL(fsync, int, (int))
REAL(close, int, (int))
REAL(rename, int, (const char*, const char*))
REAL(renameat2, int, (int, const char*, int, const char*, unsigned))
REAL(link, int, (const char*, const char*))
REAL(unlink, int, (const char*))
REAL(renameat, int, (int, const char*, int, const char*))
REAL(linkat, int, (int, const char*, int, const char*, int))
REAL(unlinkat, int, (int, const char*, int))
REAL(syncfs, int, (int))
REAL(fdatasync, int, (int))
REAL(fstatat, int, (int, const char*, struct stat*, int))
REAL(fstatat64, int, (int, const char*, struct stat64*, int))
REAL(fchmod, int, (int, mode_t))
REAL(flock, int, (int, int))
REAL(fcntl, int, (int, int, ...))
REAL(fcntl64, int, (int, int, ...))

static int ready;
static char target[32];
static long fail_at;
static int fail_errno = EIO;
static int sticky;
static int short_write;
static long delay_ms;
static const char* delay_note;
static const char* release;
static int file_set;
static regex_t file_only;
static char commit[256];
static int committed;
static const char* phase;
static const char* report;
static int reported;
static char always[256];
static int pending_errno; /* what the call that is failing sets */
static long calls;

static void set_up(void)
{
    const char* call = getenv("QUILLORN_FAULT_CALL");
    const char* at = getenv("QUILLORN_FAULT_AT");
    const char* err = getenv("QUILLORN_FAULT_ERRNO");
    if (call != NULL)
        snprintf(target, sizeof target, "%s", call);
    if (at != NULL)
        fail_at = strtol(at, NULL, 10);
    if (err != NULL)
        fail_errno = (int)strtol(err, NULL, 10);
    sticky = getenv("QUILLORN_FAULT_STICKY") != NULL;
    short_write = getenv("QUILLORN_FAULT_SHORT") != NULL;
    const char* delay = getenv("QUILLORN_FAULT_DELAY");
    if (delay != NULL)
        delay_ms = strtol(delay, NULL, 10);
    delay_note = getenv("QUILLORN_FAULT_DELAY_NOTE");
    release = getenv("QUILLORN_FAULT_RELEASE");
    const char* file = getenv("QUILLORN_FAULT_FILE");
    if (file != NULL) {
        if (regcomp(&file_only, file, REG_EXTENDED | REG_NOSUB) != 0)
            abort();
        file_set = 1;
    }
    const char* marks = getenv("QUILLORN_FAULT_COMMIT");
    if (marks != NULL)
        snprintf(commit, sizeof commit, ",%s,", marks);
    phase = getenv("QUILLORN_FAULT_PHASE");
    report = getenv("QUILLORN_FAULT_REPORT");
    const char* list = getenv("QUILLORN_FAULT_ALWAYS");
    if (list != NULL)
        snprintf(always, sizeof always, ",%s,", list);
    ready = 1;
}

/* The errno with which `function` always fails, or 0. */
static int always_fails(const char* function)
{
    char key[40];
    snprintf(key, sizeof key, ",%s:", function);
    const char* found = strstr(always, key);
    return found == NULL ? 0 : (int)strtol(found + strlen(key), NULL, 10);
}

static int is_folder(int fd)
{
    struct stat st;
    return fd >= 0 && real_fstat()(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The last part of `path`, or "/" where it names a folder. */
static void name_part(int dir, const char* path, char* out, size_t size)
{
    struct stat st;
    if (real_fstatat()(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        snprintf(out, size, "/");
        return;
    }
    char copy[PATH_MAX];
    snprintf(copy, sizeof copy, "%s", path);
    snprintf(out, size, "%s", basename(copy));
}

/* The name of the file that a call on `fd`, or on `path` in `dir`,
 * touches. */
static void touched(int fd, int dir, const char* path, char* out, size_t size)
{
    if (path != NULL && *path != '\0') {
        name_part(dir, path, out, size);
        return;
    }
    if (is_folder(fd)) {
        snprintf(out, size, "/");
        return;
    }
    char link[64];
    char now[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, now, sizeof now - 1);
    now[n < 0 ? 0 : n] = '\0';
    char* deleted = strstr(now, " (deleted)");
    if (deleted != NULL)
        *deleted = '\0';
    name_part(AT_FDCWD, now, out, size);
}

/* Whether the call that touches `name` counts in the chosen phase and
 * file. */
static int in_scope(const char* name)
{
    if (phase != NULL && strcmp(phase, committed ? "after" : "before") != 0)
        return 0;
    return !file_set || regexec(&file_only, name, 0, NULL, 0) == 0;
}

/* Tells the test what the first failing call touched. */
static void note_failure(const char* name)
{
    if (report == NULL || reported)
        return;
    reported = 1;
    char text[PATH_MAX + 16];
    int len = snprintf(text, sizeof text, "%s %s\n", name,
                       committed ? "after" : "before");
    int fd =
        real_open()(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (real_write()(fd, text, (size_t)len) != len)
        abort();
    real_close()(fd);
}

/* Whether `name` is one that a mark "`kind`:REGEX" of the commit names. */
static int marked(const char* kind, const char* name)
{
    char key[40];
    snprintf(key, sizeof key, ",%s:", kind);
    for (const char* found = strstr(commit, key); found != NULL;
         found = strstr(found + 1, key)) {
        const char* from = found + strlen(key);
        const char* end = strchr(from, ',');
        char pattern[200];
        snprintf(pattern, sizeof pattern, "%.*s", (int)(end - from), from);
        regex_t re;
        if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0)
            abort();
        int hit = regexec(&re, name, 0, NULL, 0) == 0;
        regfree(&re);
        if (hit)
            return 1;
    }
    return 0;
}

/* Marks the commit once a call of `function` that marks it has succeeded
 * on `name` in `dir`. */
static void done(const char* function, int dir, const char* name)
{
    if (!ready)
        set_up();
    if (committed || name == NULL)
        return;
    char part[NAME_MAX + 2];
    touched(-1, dir, name, part, sizeof part);
    committed = marked(function, part);
}

/* A file that a "void:REGEX" mark names is dead once its start is zeroed,
 * or it is emptied, and then flushed: the descriptor that waits for that
 * flush. */
static int voided = -1;

/* Notes a write of `size` bytes from `buf` at `offset` of `fd` that
 * succeeded, or with `buf` null a truncation to `offset`. */
static void note_write(int fd, const void* buf, size_t size, off_t offset)
{
    if (committed || offset < 0 || (buf != NULL && offset != 0))
        return;
    int zero = buf == NULL ? offset == 0 : size > 0;
    for (size_t i = 0; zero && buf != NULL && i < size; ++i)
        zero = ((const unsigned char*)buf)[i] == 0;
    if (!zero) {
        if (voided == fd)
            voided = -1;
        return;
    }
    char name[PATH_MAX];
    touched(fd, AT_FDCWD, NULL, name, sizeof name);
    if (marked("void", name))
        voided = fd;
}

/* Notes a flush of `fd` that succeeded. */
static void note_flush(int fd)
{
    if (fd >= 0 && fd == voided)
        committed = 1;
}

/* Tells the test that the delay begins. */
static void note_delay(void)
{
    if (delay_note == NULL)
        return;
    int fd = real_open()(delay_note, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
        (void)real_close()(fd);
}

/* Waits `delay_ms` milliseconds, or until the release file is made. */
static void wait_delay(void)
{
    struct timespec wait = {delay_ms / 1000, delay_ms % 1000 * 1000000};
    if (release == NULL) {
        (void)nanosleep(&wait, NULL);
        return;
    }
    struct timespec step = {0, 5000000};
    for (long waited = 0; waited < delay_ms; waited += 5) {
        if (access(release, F_OK) == 0)
            return;
        (void)nanosleep(&step, NULL);
    }
}

/* Counts a call of `function` on `fd`, or on `path` in `dir` where `path`
 * is not null, and tells whether it is to fail. */
static int should_fail_on(const char* function, int fd, int dir,
                          const char* path)
{
    if (!ready)
        set_up();
    if (fd >= 0 && fd <= 2)
        return 0;
    pending_errno = always_fails(function);
    if (pending_errno != 0)
        return 1;
    if (strcmp(function, target) != 0)
        return 0;
    char name[PATH_MAX];
    touched(fd, dir, path, name, sizeof name);
    if (!in_scope(name))
        return 0;
    ++calls;
    if (delay_ms > 0) {
        if (calls == fail_at) {
            note_delay();
            wait_delay();
        }
        return 0;
    }
    pending_errno = fail_errno;
    int fails =
        fail_at > 0 && (calls == fail_at || (sticky && calls > fail_at) ||
                        (short_write && calls == fail_at + 1));
    if (fails)
        note_failure(name);
    return fails;
}

static int should_fail(const char* function, int fd)
{
    return should_fail_on(function, fd, AT_FDCWD, NULL);
}

static int should_fail_at(const char* function, int dir, const char* path)
{
    return should_fail_on(function, -1, dir, path);
}

static int fail_int(void)
{
    errno = pending_errno;
    return -1;
}

/* The bytes that a write which is to fail writes first. */
static size_t written_first(size_t size)
{
    return pending_errno == EINTR ? 0 : size / 2;
}

/* A write that is to fail: in the short mode its first failure reports
 * half of the bytes written, as a disk that fills up does; otherwise it
 * writes half and fails. */
static ssize_t failed_write(ssize_t half_written, size_t size)
{
    if (short_write && calls == fail_at && size > 1)
        return half_written;
    return fail_int();
}

static mode_t mode_arg(int flags, va_list args)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return (mode_t)va_arg(args, unsigned int);
    return 0;
}

__attribute__((destructor)) static void write_count(void)
{
    const char* path = getenv("QUILLORN_FAULT_COUNT");
    if (path == NULL)
        return;
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", calls);
    int fd = real_open()(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (real_write()(fd, text, (size_t)len) != len)
        abort();
    real_close()(fd);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (should_fail_at("open", AT_FDCWD, path))
        return fail_int();
    return real_open()(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (should_fail_at("open", AT_FDCWD, path))
        return fail_int();
    return real_open64()(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (should_fail_at("open", dir, path))
        return fail_int();
    return real_openat()(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (should_fail_at("open", dir, path))
        return fail_int();
    return real_openat64()(dir, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t size)
{
    if (should_fail("read", fd))
        return fail_int();
    return real_read()(fd, buf, size);
}

ssize_t pread(int fd, void* buf, size_t size, off_t offset)
{
    if (should_fail("pread", fd))
        return fail_int();
    return real_pread()(fd, buf, size, offset);
}

ssize_t pread64(int fd, void* buf, size_t size, off64_t offset)
{
    if (should_fail("pread", fd))
        return fail_int();
    return real_pread64()(fd, buf, size, offset);
}

ssize_t write(int fd, const void* buf, size_t size)
{
    if (should_fail("write", fd)) {
        ssize_t half = real_write()(fd, buf, written_first(size));
        return failed_write(half, size);
    }
    return real_write()(fd, buf, size);
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset)
{
    if (should_fail("pwrite", fd)) {
        ssize_t half = real_pwrite()(fd, buf, written_first(size), offset);
        return failed_write(half, size);
    }
    ssize_t n = real_pwrite()(fd, buf, size, offset);
    if (n > 0)
        note_write(fd, buf, (size_t)n, offset);
    return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t size, off64_t offset)
{
    if (should_fail("pwrite", fd)) {
        ssize_t half = real_pwrite64()(fd, buf, written_first(size), offset);
        return failed_write(half, size);
    }
    ssize_t n = real_pwrite64()(fd, buf, size, offset);
    if (n > 0)
        note_write(fd, buf, (size_t)n, offset);
    return n;
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (should_fail("lseek", fd))
        return fail_int();
    return real_lseek()(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (should_fail("lseek", fd))
        return fail_int();
    return real_lseek64()(fd, offset, whence);
}

int fstat(int fd, struct stat* st)
{
    if (should_fail("fstat", fd))
        return fail_int();
    return real_fstat()(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    if (should_fail("fstat", fd))
        return fail_int();
    return real_fstat64()(fd, st);
}

int ftruncate(int fd, off_t length)
{
    if (should_fail("ftruncate", fd))
        return fail_int();
    int r = real_ftruncate()(fd, length);
    if (r == 0)
        note_write(fd, NULL, 0, length);
    return r;
}

int ftruncate64(int fd, off64_t length)
{
    if (should_fail("ftruncate", fd))
        return fail_int();
    int r = real_ftruncate64()(fd, length);
    if (r == 0)
        note_write(fd, NULL, 0, length);
    return r;
}

int fsync(int fd)
{
    if (should_fail("fsync", fd))
        return fail_int();
    int r = real_fsync()(fd);
    if (r == 0)
        note_flush(fd);
    return r;
}

int close(int fd)
{
    if (should_fail("close", fd)) {
        (void)real_close()(fd);
        return fail_int();
    }
    return real_close()(fd);
}

int rename(const char* from, const char* to)
{
    if (should_fail_at("rename", AT_FDCWD, to))
        return fail_int();
    int r = real_rename()(from, to);
    if (r == 0)
        done("rename", AT_FDCWD, to);
    return r;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags)
{
    if (should_fail_at("renameat2", to_dir, to))
        return fail_int();
    int r = real_renameat2()(from_dir, from, to_dir, to, flags);
    if (r == 0)
        done("renameat2", to_dir, to);
    return r;
}

int link(const char* from, const char* to)
{
    if (should_fail_at("link", AT_FDCWD, to))
        return fail_int();
    int r = real_link()(from, to);
    if (r == 0)
        done("link", AT_FDCWD, to);
    return r;
}

int unlink(const char* path)
{
    if (should_fail_at("unlink", AT_FDCWD, path))
        return fail_int();
    int r = real_unlink()(path);
    if (r == 0)
        done("unlink", AT_FDCWD, path);
    return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    if (should_fail_at("rename", to_dir, to))
        return fail_int();
    int r = real_renameat()(from_dir, from, to_dir, to);
    if (r == 0)
        done("rename", to_dir, to);
    return r;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags)
{
    if (should_fail_at("link", to_dir, to))
        return fail_int();
    int r = real_linkat()(from_dir, from, to_dir, to, flags);
    if (r == 0)
        done("link", to_dir, to);
    return r;
}

int unlinkat(int dir, const char* path, int flags)
{
    if (should_fail_at("unlink", dir, path))
        return fail_int();
    int r = real_unlinkat()(dir, path, flags);
    if (r == 0)
        done("unlink", dir, path);
    return r;
}

int fdatasync(int fd)
{
    if (should_fail("fsync", fd))
        return fail_int();
    int r = real_fdatasync()(fd);
    if (r == 0)
        note_flush(fd);
    return r;
}

int syncfs(int fd)
{
    if (should_fail("fsync", fd))
        return fail_int();
    return real_syncfs()(fd);
}

int fstatat(int dir, const char* path, struct stat* st, int flags)
{
    if (should_fail_on("fstat", dir, dir, path))
        return fail_int();
    return real_fstatat()(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags)
{
    if (should_fail_on("fstat", dir, dir, path))
        return fail_int();
    return real_fstatat64()(dir, path, st, flags);
}

int fchmod(int fd, mode_t mode)
{
    if (should_fail("fchmod", fd))
        return fail_int();
    return real_fchmod()(fd, mode);
}

int flock(int fd, int operation)
{
    if (should_fail("flock", fd))
        return fail_int();
    return real_flock()(fd, operation);
}

/* The third argument, where there is one, is an int or a pointer; glibc
 * takes it as a pointer either way. */
int fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (should_fail("fcntl", fd))
        return fail_int();
    return real_fcntl()(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (should_fail("fcntl", fd))
        return fail_int();
    return real_fcntl64()(fd, cmd, arg);
}
