#include "exe/file_output.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "exe/path_match.h"
#include "exe/platform_process.h"

static bool protect_known = false;
static os_info protected_file;
static const char* protect_label = "";

// Bytes copied from one file into another pass through here.
static std::array<unsigned char, 1 << 16> copy_buf;

void file_protect(const file& f, const char* label)
{
    if (!os_stat(f.handle, protected_file))
        file_fail(f, "file_open", "open");
    protect_known = true;
    protect_label = label;
}

static bool same_file(const os_info& a, const os_info& b)
{
    return a.kind != os_kind::missing && a.kind == b.kind &&
           a.volume == b.volume && a.index == b.index;
}

static void refuse_protected(const file& f, const os_info& info)
{
    if (protect_known && same_file(info, protected_file))
        fail("Error: file_open(): %s is %s!\n", f.path, protect_label);
}

[[noreturn]] static void open_fail(const file& f)
{
    file_fail(f, "file_open", "open");
}

// The file the commit replaces: the name matched to the disk, then every
// symbolic link followed, so that a link stays a link.
static os_info find_target(file& f)
{
    if (!match_path(f.path, f.name.data(), f.name.size(), nullptr) ||
        !os_resolve_links(f.name.data(), f.name.data(), f.name.size()))
        open_fail(f);
    os_info info;
    if (!os_stat_path(f.name.data(), info) || info.kind == os_kind::directory)
        open_fail(f);
    refuse_protected(f, info);
    return info;
}

static void make_temp(file& f)
{
    if (!temp_make(f.temp, f.name.data(), f.handle))
        open_fail(f);
}

// Replacing a file is writing it: one that the user may not write stays.
static void check_writable(const file& f, const os_info& old)
{
    os_file probe = OS_NO_FILE;
    if (old.kind != os_kind::regular)
        return;
    if (!os_open(f.name.data(), os_access::update, probe))
        open_fail(f);
    (void)os_close(probe);  // opened only to ask; nothing was written
}

static void start_output(file& f, const os_info& old)
{
    check_writable(f, old);
    make_temp(f);
    // The new file replaces the old one, so it takes over its permissions.
    if (old.kind == os_kind::regular && !os_set_mode(f.handle, old.mode))
        open_fail(f);
}

// A device or a pipe has no old bytes to keep: it is written as it is.
static bool open_in_place(file& f, const os_info& target)
{
    if (target.kind != os_kind::other)
        return false;
    f.in_place = true;
    if (!os_open(f.name.data(), os_access::update, f.handle))
        open_fail(f);
    return true;
}

file file_create(const char* path)
{
    file f;
    f.path = path;
    f.mode = open_mode::create;
    os_info old = find_target(f);
    if (!open_in_place(f, old))
        start_output(f, old);
    return f;
}

// Locks the file the name leads to. A run that waited may find the name
// given to a new file meanwhile; then that one is locked instead.
static os_info lock_old(file& f)
{
    for (int tries = 0; tries < 100; ++tries) {
        os_info now;
        if (!os_open(f.name.data(), os_access::read, f.locked)) {
            if (os_stat_path(f.name.data(), now) &&
                now.kind == os_kind::missing)
                return now;
            open_fail(f);
        }
        if (!os_lock(f.locked))
            file_fail(f, "file_open", "lock");
        os_info held;
        if (!os_stat(f.locked, held) || !os_stat_path(f.name.data(), now))
            open_fail(f);
        refuse_protected(f, held);
        if (same_file(now, held))
            return held;
        (void)os_close(std::exchange(f.locked, OS_NO_FILE));
        if (now.kind == os_kind::missing)
            return now;
    }
    open_fail(f);
}

static constexpr std::uint64_t TO_THE_END = UINT64_MAX;

// Copies the bytes of `from`, from `offset` to `end` or its end, to the end
// of `to`.
static std::uint64_t copy_range(const file& to, os_file from,
                                std::uint64_t offset, std::uint64_t end)
{
    std::uint64_t copied = 0;
    while (offset + copied < end) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(copy_buf.size(), end - offset - copied));
        std::size_t got = 0;
        if (!os_read_at(from, copy_buf.data(), want, offset + copied, got))
            file_fail(to, to.routine, "read");
        if (got == 0)
            break;
        file_write(to, copy_buf.data(), got, to.routine);
        copied += got;
    }
    return copied;
}

namespace {

// Where text added to a file goes, and whether it must first end a line.
struct append_point {
    std::uint64_t keep;  // bytes of the old file that stay
    bool ends_line;      // they are none, or end with LF
};

}  // namespace

// Appending in text mode drops the 0x1A bytes that end the old file, as the
// C runtimes of DOS did, since reading stops at the first of them; a lone
// CR ends no line, since reading drops it.
static append_point find_append_point(const file& f, os_file old,
                                      std::uint64_t size)
{
    std::uint64_t end = size;
    while (end > 0) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(end, copy_buf.size()));
        std::size_t got = 0;
        if (!os_read_at(old, copy_buf.data(), n, end - n, got) || got != n)
            file_fail(f, f.routine, "read");
        for (std::size_t i = n; i > 0; --i, --end)
            if (copy_buf[i - 1] != 0x1A)
                return {end, copy_buf[i - 1] == '\n'};
    }
    return {0, true};
}

file file_append(const char* path)
{
    file f;
    f.path = path;
    f.mode = open_mode::append;
    os_info old = find_target(f);
    if (open_in_place(f, old))
        return f;
    if (old.kind == os_kind::regular)
        old = lock_old(f);
    start_output(f, old);
    if (f.locked != OS_NO_FILE) {
        append_point at = find_append_point(f, f.locked, old.size);
        f.copied = copy_range(f, f.locked, 0, at.keep);
        f.ends_line = at.ends_line;
    }
    return f;
}

static void flush_and_close(file& f, const char* routine)
{
    if (!os_sync(f.handle))
        file_fail(f, routine, "flush");
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, routine, "close");
}

// Another run made the file that this one is adding to while it wrote:
// start again from that file, with the bytes this run added.
static void start_over(file& f, const char* routine)
{
    file again = file_append(f.path);
    again.routine = routine;
    {
        file added;  // this run's bytes, closed however this ends
        if (!os_open(f.temp.path.data(), os_access::read, added.handle))
            file_fail(f, routine, "write");
        // The bytes added began no line of their own: there was no file.
        if (!again.ends_line)
            file_write(again, "\r\n", 2, routine);
        (void)copy_range(again, added.handle, f.copied, TO_THE_END);
    }
    f = std::move(again);
}

// The flushed temporary file is renamed over the target. A file that did
// not exist must not replace one that another run made meanwhile.
void file_commit(file& f, const char* routine)
{
    f.routine = routine;
    if (f.in_place) {
        file_close(f, routine);
        return;
    }
    signal_hold hold;
    bool replace = f.mode == open_mode::create || f.locked != OS_NO_FILE;
    for (int tries = 0;; ++tries) {
        flush_and_close(f, routine);
        bool exists = false;
        if (os_rename(f.temp.path.data(), f.name.data(), replace, exists))
            break;
        if (!exists || tries == 100)
            file_fail(f, routine, "write");
        start_over(f, routine);
        replace = true;
    }
    temp_keep(f.temp);
    // Only a lock on a file read goes with this close; nothing is lost if
    // it fails.
    if (f.locked != OS_NO_FILE)
        (void)os_close(std::exchange(f.locked, OS_NO_FILE));
}

// Whether the `size` bytes at `offset` read as `old`.
static bool reads_as(const file& f, const void* old, std::size_t size,
                     std::uint64_t offset)
{
    const auto* want = static_cast<const unsigned char*>(old);
    for (std::size_t at = 0; at < size;) {
        std::size_t n = std::min(size - at, copy_buf.size());
        std::size_t got = 0;
        if (!os_read_at(f.handle, copy_buf.data(), n, offset + at, got) ||
            got != n || std::memcmp(copy_buf.data(), want + at, n) != 0)
            return false;
        at += n;
    }
    return true;
}

void file_patch_at(const file& f, const void* bytes, const void* old,
                   std::size_t size, std::uint64_t offset, const char* routine,
                   const char* what)
{
    f.routine = routine;
    if (!f.writable)
        file_fail(f, "file_open", "open");
    signal_hold hold;
    const char* verb = nullptr;
    if (!os_write_at(f.handle, bytes, size, offset))
        verb = "write";
    else if (!os_sync(f.handle))
        verb = "flush";
    if (verb == nullptr)
        return;
    // The read back, not the calls, tells whether the old bytes are there.
    (void)os_write_at(f.handle, old, size, offset);
    (void)os_sync(f.handle);
    if (reads_as(f, old, size, offset))
        fail("Error: %s(): Cannot %s %s! Its %s was restored as it was.\n",
             routine, verb, f.path, what);
    fail("Error: %s(): Cannot %s %s! Restoring its %s failed too.\n", routine,
         verb, f.path, what);
}
