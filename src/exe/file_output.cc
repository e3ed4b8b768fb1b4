#include "exe/file_output.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "exe/file_in_place.h"
#include "exe/path_match.h"
#include "exe/platform_process.h"

static bool protect_known = false;
static os_info protected_file;
static const char* protect_label = "";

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

// A device or a pipe has no old bytes to keep: it is written as it is. A
// binary patch file is a regular file or nothing.
static bool open_stream(file& f, const os_info& target, bool regular)
{
    if (target.kind != os_kind::other)
        return false;
    if (regular)
        open_fail(f);
    f.in_place = true;
    if (!os_open(f.name.data(), os_access::write_stream, f.handle))
        open_fail(f);
    return true;
}

// Locks the file the name leads to, opened for writing, which only a user
// who may write it can do. A run that waited may find the name given to a
// new file meanwhile; then that one is locked instead.
static os_info lock_old(file& f)
{
    for (int tries = 0; tries < 100; ++tries) {
        os_info now;
        f.writable = os_open(f.name.data(), os_access::update, f.locked);
        if (!f.writable &&
            !os_open(f.name.data(), os_access::write, f.locked)) {
            if (os_stat_path(f.name.data(), now) &&
                now.kind == os_kind::missing)
                return now;
            open_fail(f);
        }
        if (!file_wait_for_lock(f, f.locked, false))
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
    static std::array<unsigned char, 4096> back;
    std::uint64_t end = size;
    while (end > 0) {
        auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(end, back.size()));
        std::size_t got = 0;
        if (!os_read_at(old, back.data(), n, end - n, got) || got != n)
            file_fail(f, f.routine, "read");
        for (std::size_t i = n; i > 0; --i, --end)
            if (back[i - 1] != 0x1A)
                return {end, back[i - 1] == '\n'};
    }
    return {0, true};
}

// What the folder of the target is.
static bool stat_folder(const file& f, os_info& folder)
{
    std::array<char, OS_PATH_SIZE> dir{};
    std::size_t len = os_folder_length(f.name.data());
    std::memcpy(dir.data(), f.name.data(), len);
    if (len == 0)
        dir[0] = '.';
    return os_stat_path(dir.data(), folder);
}

enum class replacing { by_rename, in_place, no_room };

// A new file can take the place of `old` only if everyone else sees no
// difference: it has one name, it is not mounted over its name, and the
// temporary file could be given its owner, mode, ACL and attributes
// before any byte of its own.
static replacing how_to_replace(file& f, const os_info& old)
{
    os_info folder;
    if (!stat_folder(f, folder))
        open_fail(f);
    if (old.links != 1 || folder.volume != old.volume)
        return replacing::in_place;
    if (!temp_make(f.temp, f.name.data(), f.handle, os_access::create_private))
        return replacing::no_room;
    bool kept = false;
    if (!os_copy_identity(f.locked, f.handle, kept))
        open_fail(f);
    if (kept)
        return replacing::by_rename;
    (void)os_close(std::exchange(f.handle, OS_NO_FILE));
    if (!temp_remove(f.temp))
        open_fail(f);
    return replacing::in_place;
}

// A new file is made where its name is; with no folder there it can only
// fail to open.
static void start_new(file& f)
{
    if (temp_make(f.temp, f.name.data(), f.handle, os_access::create_new))
        return;
    os_info folder;
    if (!stat_folder(f, folder) || folder.kind != os_kind::directory)
        open_fail(f);
    file_no_room(f);
}

// Finds the target of `f` and opens it as a stream, or makes it anew where
// there is none; true then. Otherwise locks it: `old` is what it is, as it
// is locked.
static bool start_output(file& f, const char* path, open_mode mode,
                         bool regular, os_info& old)
{
    f.path = path;
    f.mode = mode;
    old = find_target(f);
    if (open_stream(f, old, regular))
        return true;
    if (old.kind == os_kind::regular)
        old = lock_old(f);
    if (f.locked != OS_NO_FILE)
        return false;
    start_new(f);
    return true;
}

file file_create(const char* path, bool regular)
{
    file f;
    os_info old;
    if (start_output(f, path, open_mode::create, regular, old))
        return f;
    replacing how = how_to_replace(f, old);
    if (how == replacing::no_room)
        file_no_room(f);
    if (how == replacing::in_place)
        start_direct_rewrite(f, old);
    return f;
}

file file_append(const char* path)
{
    file f;
    os_info old;
    if (start_output(f, path, open_mode::append, false, old))
        return f;
    // A file this user may only write cannot be read for its end.
    append_point at{old.size, true};
    if (f.writable)
        at = find_append_point(f, f.locked, old.size);
    f.ends_line = at.ends_line;
    if (f.writable && how_to_replace(f, old) == replacing::by_rename)
        f.copied = copy_old_bytes(f, f.locked, 0, at.keep);
    else
        start_direct_append(f, old, at.keep);
    return f;
}

static void flush_and_close(file& f, const char* routine)
{
    if (f.handle == OS_NO_FILE)
        return;
    if (!os_sync(f.handle))
        file_fail(f, routine, "flush");
    if (!os_close(std::exchange(f.handle, OS_NO_FILE)))
        file_fail(f, routine, "close");
}

// Another run gave the name to another file while this one wrote: start
// again on that file, with the bytes this run wrote.
static void start_over(file& f, const char* routine)
{
    if (f.locked != OS_NO_FILE)
        (void)os_close(std::exchange(f.locked, OS_NO_FILE));
    file again =
        f.mode == open_mode::append ? file_append(f.path) : file_create(f.path);
    again.routine = routine;
    {
        file added;  // this run's bytes, closed however this ends
        if (!os_open(f.temp.path.data(), os_access::read, added.handle))
            file_fail(f, routine, "write");
        // This run's bytes begin a line of their own only where the file
        // they were added to ended none; the file now there decides.
        std::uint64_t from = f.copied;
        if (!f.ends_line && again.ends_line)
            from += 2;
        if (!again.ends_line && f.ends_line)
            file_write(again, "\r\n", 2, routine);
        (void)copy_old_bytes(again, added.handle, from, UINT64_MAX);
    }
    f = std::move(again);
}

// The name still leads to the file this run locked: no other run has put
// its own in that place meanwhile.
static bool still_locked_name(const file& f, const char* routine)
{
    os_info held;
    os_info now;
    if (!os_stat(f.locked, held) || !os_stat_path(f.name.data(), now))
        file_fail(f, routine, "write");
    return same_file(now, held);
}

// A temporary name that stays once its file has its place is a stray name
// of that file, not a failure.
static void forget_temp(file& f)
{
    if (os_exists(f.temp.path.data()) && !os_remove(f.temp.path.data()))
        warn("WARNING: Cannot remove %s!\n", f.temp.path.data());
    temp_keep(f.temp);
}

// Puts the flushed temporary file in the place of the target, in one step
// that termination signals do not cut, and flushes the folder so that the
// new name survives a power cut. False if another run's file took the
// place first.
static bool put_in_place(file& f, const char* routine)
{
    signal_hold hold;
    file folder;  // opened first, so that nothing can fail to open after
    folder.path = f.path;
    if (!os_open_folder(f.name.data(), folder.handle))
        file_fail(f, routine, "write");
    bool replace = f.locked != OS_NO_FILE;
    if (replace && !still_locked_name(f, routine))
        return false;
    // Where the lock would stop the rename, it ends here, signals held, a
    // moment before it.
    if (replace && !os_rename_over_locked())
        (void)os_close(std::exchange(f.locked, OS_NO_FILE));
    bool exists = false;
    if (!os_rename(f.temp.path.data(), f.name.data(), replace, exists)) {
        if (exists)
            return false;
        file_fail(f, routine, "write");
    }
    forget_temp(f);
    if (folder.handle != OS_NO_FILE && !os_sync(folder.handle))
        file_fail(f, routine, "flush");
    return true;
}

void file_commit(file& f, const char* routine)
{
    f.routine = routine;
    if (f.in_place) {
        file_close(f, routine);
        return;
    }
    for (int tries = 0; !f.direct; ++tries) {
        flush_and_close(f, routine);
        if (put_in_place(f, routine)) {
            // Only a lock on a file read goes with this close; nothing is
            // lost if it fails.
            if (f.locked != OS_NO_FILE)
                (void)os_close(std::exchange(f.locked, OS_NO_FILE));
            return;
        }
        if (tries == 100)
            file_fail(f, routine, "write");
        start_over(f, routine);
    }
    commit_direct(f, routine);
}
