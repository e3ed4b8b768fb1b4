#include "exe/file_in_place.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "exe/file_output.h"
#include "exe/platform_process.h"

// Bytes copied from one file into another pass through here.
static std::array<unsigned char, 1 << 16> copy_buf;
// Where an append in place starts: only 0x1A bytes lie between there and
// the old end, so they need no copy to be put back if it fails.
static std::uint64_t tail_from = 0;

void file_no_room(const file& f)
{
    file_undo(const_cast<file&>(f));
    fail("Error: file_open(): Cannot create a temporary file beside %s!\n",
         f.path);
}

std::uint64_t copy_old_bytes(const file& to, os_file from, std::uint64_t offset,
                             std::uint64_t end)
{
    std::uint64_t copied = 0;
    while (offset + copied < end) {
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(copy_buf.size(), end - offset - copied));
        std::size_t got = 0;
        if (!os_read_at(from, copy_buf.data(), n, offset + copied, got))
            file_fail(to, to.routine, "read");
        if (got == 0)
            break;
        file_write(to, copy_buf.data(), got, to.routine);
        copied += got;
    }
    return copied;
}

// From here on the file is written in place, through a second handle, so
// that the first can still put its old bytes back after a failed close.
static void go_direct(file& f, const os_info& old, std::uint64_t from)
{
    if (!os_dup(f.locked, f.handle))
        file_fail(f, "file_open", "open");
    f.old_size = old.size;
    f.at = from;
    f.direct = true;
    os_hold_signals();
    f.holding = true;
    if (from < old.size && !os_truncate(f.handle, from))
        file_fail(f, "file_open", "write");
}

void start_direct_rewrite(file& f, const os_info& old)
{
    if (!f.writable)
        file_fail(f, "file_open", "open");
    if (!temp_make(f.temp, f.name.data(), f.handle, os_access::create_private))
        file_no_room(f);
    (void)copy_old_bytes(f, f.locked, 0, old.size);
    if (!os_sync(f.handle))
        file_fail(f, "file_open", "flush");
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, "file_open", "close");
    go_direct(f, old, 0);
}

void start_direct_append(file& f, const os_info& old, std::uint64_t from)
{
    tail_from = from;
    go_direct(f, old, from);
}

static void end_hold(file& f)
{
    f.direct = false;
    if (std::exchange(f.holding, false))
        os_release_signals();
}

void commit_direct(file& f, const char* routine)
{
    if (!os_sync(f.handle))
        file_fail(f, routine, "flush");
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, routine, "close");
    std::array<char, OS_PATH_SIZE> saved = f.temp.path;
    if (!temp_remove(f.temp))
        warn("WARNING: Cannot remove %s!\n", saved.data());
    (void)os_close(std::exchange(f.locked, OS_NO_FILE));
    end_hold(f);
}

// Copies the saved old bytes back over the file from its start.
static bool copy_back(const file& f)
{
    os_file saved = OS_NO_FILE;
    if (!os_open(f.temp.path.data(), os_access::read, saved))
        return false;
    bool ok = true;
    for (std::uint64_t at = 0; ok && at < f.old_size;) {
        std::size_t got = 0;
        ok = os_read_at(saved, copy_buf.data(), copy_buf.size(), at, got) &&
             got > 0 && os_write_at(f.locked, copy_buf.data(), got, at);
        at += got;
    }
    return os_close(saved) && ok;
}

// Writes back the 0x1A bytes that ended the file before an append. Where
// they cannot be, the file ends in front of them, which reads the same,
// rather than with part of the append.
static bool put_back_tail(const file& f)
{
    bool ok = os_truncate(f.locked, f.old_size);
    copy_buf.fill(0x1A);
    for (std::uint64_t at = tail_from; ok && at < f.old_size;) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(copy_buf.size(), f.old_size - at));
        ok = os_write_at(f.locked, copy_buf.data(), n, at);
        at += n;
    }
    return ok || os_truncate(f.locked, tail_from);
}

void file_put_back(file& f)
{
    bool back = f.mode == open_mode::append
                    ? put_back_tail(f)
                    : copy_back(f) && os_truncate(f.locked, f.old_size);
    back = back && os_sync(f.locked);
    if (!back && temp_exists(f.temp)) {
        warn("WARNING: The old bytes of %s are kept in %s\n", f.path,
             f.temp.path.data());
        temp_keep(f.temp);
    }
    end_hold(f);
}

// Whether the `size` bytes at `offset` of `h` read as `old`.
static bool reads_as(os_file h, const void* old, std::size_t size,
                     std::uint64_t offset)
{
    const auto* want = static_cast<const unsigned char*>(old);
    for (std::size_t at = 0; at < size;) {
        std::size_t n = std::min(size - at, copy_buf.size());
        std::size_t got = 0;
        if (!os_read_at(h, copy_buf.data(), n, offset + at, got) || got != n ||
            std::memcmp(copy_buf.data(), want + at, n) != 0)
            return false;
        at += n;
    }
    return true;
}

void file_patch_at(file& f, const void* bytes, const void* old,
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
    else if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        verb = "close";
    if (verb == nullptr) {
        (void)os_close(std::exchange(f.locked, OS_NO_FILE));
        return;
    }
    // Only what reads back once flushed, not the write's own result, tells
    // whether the old bytes are there: a write that fails part way may
    // still have put back all that the failed one changed.
    (void)os_write_at(f.locked, old, size, offset);
    if (os_sync(f.locked) && reads_as(f.locked, old, size, offset))
        fail("Error: %s(): Cannot %s %s! Its %s was restored as it was.\n",
             routine, verb, f.path, what);
    fail("Error: %s(): Cannot %s %s! Restoring its %s failed too.\n", routine,
         verb, f.path, what);
}
