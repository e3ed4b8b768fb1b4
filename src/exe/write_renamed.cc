#include "exe/write_renamed.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/fail.h"
#include "exe/platform/platform_process.h"

renamed_start renamed_begin(renamed_out& w, const file_place& p, file&& old,
                            const char* path)
{
    w.old = std::move(old);
    bool replacing = w.old.handle != OS_NO_FILE;
    // A file that replaces another is its owner's alone until it has the
    // old one's owner and mode.
    os_access access =
        replacing ? os_access::create_private : os_access::create_new;
    if (!temp_make(w.temp, p, path, access))
        return renamed_start::no_room;
    bool kept = true;
    if (replacing && !os_copy_identity(w.old.handle, w.temp.f.handle, kept))
        file_fail(w.temp.f, "file_open", "open");
    return kept ? renamed_start::ready : renamed_start::not_the_same;
}

void renamed_keep_old(renamed_out& w, std::uint64_t kept)
{
    static std::array<unsigned char, 1 << 16> buf;
    for (std::uint64_t at = 0; at < kept;) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size(), kept - at));
        file_read_at(w.old, buf.data(), n, at, "file_open");
        renamed_write(w, buf.data(), n, "file_open");
        at += n;
    }
}

void renamed_write(renamed_out& w, const void* buf, std::size_t size,
                   const char* routine)
{
    if (!os_write(w.temp.f.handle, buf, size))
        file_fail(w.temp.f, routine, "write");
}

static void flush_folder(renamed_out& w, const char* routine)
{
    if (!os_sync_folder(w.temp.in.folder, w.temp.f.handle))
        file_fail(w.temp.f, routine, "flush");
}

// The old file now has the temporary name; it goes once the exchange is
// flushed, or comes back if that fails.
static renamed_end after_exchange(renamed_out& w, const os_info& held,
                                  const char* name, const char* routine)
{
    const os_folder& in = w.temp.in.folder;
    os_info swapped;
    bool seen = os_stat_at(in, w.temp.name.data(), swapped);
    bool same = seen && os_same_file(swapped, held);
    if (!same || !os_sync_folder(in, w.temp.f.handle)) {
        if (os_rename_at(in, w.temp.name.data(), name, os_rename::exchange) !=
            os_renamed::done)
            file_fail(w.temp.f, routine, "write");
        (void)os_sync_folder(in, w.temp.f.handle);
        if (!seen)
            file_fail(w.temp.f, routine, "write");
        if (!same)
            return renamed_end::taken;
        file_fail(w.temp.f, routine, "flush");
    }
    w.temp.info = held;
    // The old file, under the temporary name now, goes: a name that stays
    // is a stray, not a failure.
    (void)temp_drop(w.temp);
    return renamed_end::done;
}

// The new file is closed before it takes the name, so that no failure is
// left to report once it has; a second handle keeps its lock, the bytes
// for a start over, and flushes its file system where the folder cannot
// be.
static void close_new(renamed_out& w, const char* routine)
{
    if (!os_close_keeping(w.temp.f.handle))
        file_fail(w.temp.f, routine, "close");
}

static renamed_end replace_old(renamed_out& w, const char* name,
                               const char* routine)
{
    const os_folder& in = w.temp.in.folder;
    os_info held = file_info(w.old, routine);
    os_info now;
    if (!os_stat_at(in, name, now))
        file_fail(w.temp.f, routine, "write");
    if (!os_same_file(now, held))
        return renamed_end::taken;
    close_new(w, routine);
    os_renamed r =
        os_rename_at(in, w.temp.name.data(), name, os_rename::exchange);
    if (r == os_renamed::done)
        return after_exchange(w, held, name, routine);
    if (r == os_renamed::busy)
        return renamed_end::in_place;
    if (r != os_renamed::unsupported)
        file_fail(w.temp.f, routine, "write");
    // Where a handle would stop the rename, it goes here, a moment before,
    // with its lock.
    if (!os_rename_over_locked()) {
        (void)os_close(std::exchange(w.old.handle, OS_NO_FILE));
        (void)os_close(std::exchange(w.temp.f.handle, OS_NO_FILE));
    }
    if (os_rename_at(in, w.temp.name.data(), name, os_rename::replace) !=
        os_renamed::done)
        file_fail(w.temp.f, routine, "write");
    temp_keep(w.temp);
    flush_folder(w, routine);
    return renamed_end::done;
}

static renamed_end take_free_name(renamed_out& w, const char* name,
                                  const char* routine)
{
    const os_folder& in = w.temp.in.folder;
    os_info now;
    if (!os_stat_at(in, name, now))
        file_fail(w.temp.f, routine, "write");
    if (now.kind != os_kind::missing)
        return renamed_end::taken;
    close_new(w, routine);
    os_renamed r =
        os_rename_at(in, w.temp.name.data(), name, os_rename::no_replace);
    if (r == os_renamed::exists)
        return renamed_end::taken;
    if (r != os_renamed::done)
        file_fail(w.temp.f, routine, "write");
    // Where a link gave the file its name, the temporary one may stay: a
    // stray name of the new file, not a failure.
    (void)temp_drop(w.temp);
    if (!os_sync_folder(in, w.temp.f.handle)) {
        // A failed run leaves no new name behind.
        (void)os_remove_at(in, name, w.temp.info);
        file_fail(w.temp.f, routine, "flush");
    }
    return renamed_end::done;
}

renamed_end renamed_commit(renamed_out& w, const file_place& p,
                           const char* routine)
{
    if (!os_sync(w.temp.f.handle))
        file_fail(w.temp.f, routine, "flush");
    signal_hold hold;
    return w.old.handle != OS_NO_FILE
               ? replace_old(w, p.name.data(), routine)
               : take_free_name(w, p.name.data(), routine);
}
