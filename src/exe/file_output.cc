#include "exe/file_output.h"

#include "exe/file_open.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/fail.h"
#include "exe/journal.h"
#include "exe/platform/platform_process.h"

static const char OPEN[] = "file_open";

[[noreturn]] static void open_fail(const output& o)
{
    fail("Error: %s(): Cannot open %s!\n", OPEN, o.path);
}

[[noreturn]] static void no_room(const output& o)
{
    fail("Error: %s(): Cannot create a temporary file beside %s!\n", OPEN,
         o.path);
}

// Locks the file the name leads to, opened for writing, which only a user
// who may write it can do. A run that waited may find the name given to
// another file meanwhile; then that one is locked instead. No handle: the
// name is free.
static file lock_old(const output& o, os_info& held)
{
    const os_folder& in = o.place.in.folder;
    const char* name = o.place.name.data();
    for (int tries = 0; tries < 100; ++tries) {
        file old;
        old.path = o.path;
        old.writable = os_open_at(in, name, os_access::update, old.handle);
        os_info now;
        if (!old.writable &&
            !os_open_at(in, name, os_access::write, old.handle)) {
            if (os_stat_at(in, name, now) && now.kind == os_kind::missing)
                return old;
            open_fail(o);
        }
        file_lock(old, false, OPEN);
        const char* left = nullptr;
        if (!journal_recover(o.place, old, true, left))
            fail("Error: %s(): Cannot write %s! Its journal %s was left "
                 "alone.\n",
                 OPEN, o.path, left);
        held = file_info(old, OPEN);
        file_refuse_protected(held, o.path);
        if (!os_stat_at(in, name, now))
            open_fail(o);
        if (os_same_file(now, held))
            return old;
        if (now.kind == os_kind::missing)
            return file{};
    }
    open_fail(o);
}

// Appending in text mode drops the 0x1A bytes that end the old file, as the
// C runtimes of DOS did, since reading stops at the first of them; a lone
// CR ends no line, since reading drops it.
static void find_append_point(output& o, const file& old)
{
    static std::array<unsigned char, 4096> back;
    std::uint64_t end = o.old_size;
    while (end > 0) {
        auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(end, back.size()));
        file_read_at(old, back.data(), n, end - n, OPEN);
        for (std::size_t i = n; i > 0; --i, --end)
            if (back[i - 1] != 0x1A) {
                o.kept = end;
                o.ends_line = back[i - 1] == '\n';
                return;
            }
    }
    o.kept = 0;
    o.ends_line = true;
}

static void go_in_place(output& o, file&& old)
{
    o.kind = output_kind::in_place;
    in_place_begin(o.in_place, std::move(old), o.place, o.old_size, o.kept,
                   OPEN);
}

// Copies the bytes of `from` from `at` up to `end` into `to`; with no
// `end`, up to its own end. A file that ends sooner fails with `verb`.
static void copy_into(output& to, const file& from, std::uint64_t at,
                      std::uint64_t end, const char* verb, const char* routine)
{
    static std::array<unsigned char, 1 << 16> buf;
    while (at < end) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size(), end - at));
        std::size_t got = 0;
        if (!os_read_at(from.handle, buf.data(), n, at, got) ||
            (got == 0 && end != UINT64_MAX))
            file_fail(from, routine, verb);
        if (got == 0)
            return;
        file_write(to, buf.data(), got, routine);
        at += got;
    }
}

// A file with other names keeps them only if it is written in place, and
// that is safe only where no one else could have made those names: else
// it is replaced, as other tools do, and its other names keep the old
// bytes. A file with one name is replaced unless the new file could not
// be it to everyone else, or it is mounted over its name.
static void start_replacing(output& o, file&& old, const os_info& held)
{
    bool linked = held.links > 1;
    bool in_private = false;
    if (linked && !place_is_private(o.place, in_private))
        open_fail(o);
    if ((linked && in_private) || os_is_mount_root(old.handle))
        return go_in_place(o, std::move(old));
    o.kind = output_kind::renamed;
    renamed_start s = renamed_begin(o.renamed, o.place, std::move(old), o.path);
    if (s == renamed_start::no_room)
        no_room(o);
    if (s == renamed_start::not_the_same && linked)
        fail("Error: %s(): Cannot replace %s! It has other links, and a new "
             "file could not keep its owner.\n",
             OPEN, o.path);
    if (s == renamed_start::not_the_same) {
        if (!temp_drop(o.renamed.temp))
            open_fail(o);
        return go_in_place(o, std::move(o.renamed.old));
    }
    if (linked)
        warn("WARNING: %s had other links, which keep its old bytes\n", o.path);
    // The old bytes that an append keeps.
    copy_into(o, o.renamed.old, 0, o.kept, "read", OPEN);
}

static void start_new(output& o)
{
    o.kind = output_kind::renamed;
    if (renamed_begin(o.renamed, o.place, file{}, o.path) ==
        renamed_start::ready)
        return;
    os_info folder;
    if (!os_stat(o.place.in.folder.handle, folder) ||
        folder.kind != os_kind::directory)
        open_fail(o);
    no_room(o);
}

// Starts writing the file that `o.place` names.
static void start_at_place(output& o)
{
    const os_folder& in = o.place.in.folder;
    os_info there;
    if (!os_stat_at(in, o.place.name.data(), there))
        open_fail(o);
    file_refuse_protected(there, o.path);
    if (there.kind == os_kind::other) {
        if (o.regular || !os_open_at(in, o.place.name.data(),
                                     os_access::write_stream, o.stream.handle))
            open_fail(o);
        o.stream.path = o.path;
        o.kind = output_kind::stream;
        return;
    }
    if (there.kind != os_kind::regular && there.kind != os_kind::missing)
        open_fail(o);
    os_info held;
    held.owner = os_user();
    file old = there.kind == os_kind::regular ? lock_old(o, held) : file{};
    temp_clean(o.place, held);
    if (old.handle == OS_NO_FILE)
        return start_new(o);
    o.old_size = held.size;
    if (o.appending) {
        // An end that cannot be read cannot be added to.
        if (!old.writable)
            open_fail(o);
        find_append_point(o, old);
    }
    start_replacing(o, std::move(old), held);
}

static output start_output(const char* path, bool appending, bool regular)
{
    output o;
    o.path = path;
    o.appending = appending;
    o.regular = regular;
    if (!place_find(o.path, place_use::write, o.place))
        open_fail(o);
    start_at_place(o);
    return o;
}

output file_create(const char* path, bool regular)
{
    return start_output(path, false, regular);
}

output file_append(const char* path)
{
    return start_output(path, true, false);
}

void file_write(output& o, const void* buf, std::size_t size,
                const char* routine)
{
    switch (o.kind) {
    case output_kind::stream:
        if (!os_write(o.stream.handle, buf, size))
            file_fail(o.stream, routine, "write");
        return;
    case output_kind::renamed:
        if (!os_write(o.renamed.temp.f.handle, buf, size))
            file_fail(o.renamed.temp.f, routine, "write");
        return;
    case output_kind::in_place:
        in_place_write(o.in_place, buf, size, routine);
        return;
    }
}

// Another run gave the name to another file while this one wrote: start
// again on that file, found by the same name in the same folder, never
// through a link put there meanwhile, with the bytes this run wrote, taken
// from the file this run holds. They begin a line of their own only where
// the file they were added to ended none; the file now there decides.
static void start_over(output& o, const char* routine)
{
    o.renamed.old = file{};
    output again;
    again.path = o.path;
    again.appending = o.appending;
    again.regular = o.regular;
    again.place = std::move(o.place);
    start_at_place(again);
    std::uint64_t from = o.kept;
    if (!o.ends_line && again.ends_line)
        from += 2;
    if (!again.ends_line && o.ends_line)
        file_write(again, "\r\n", 2, routine);
    copy_into(again, o.renamed.temp.f, from, UINT64_MAX, "write", routine);
    (void)temp_drop(o.renamed.temp);
    o = std::move(again);
}

// The name is a mount point, which no rename replaces: the file is written
// in place after all, with the bytes this run wrote.
static void switch_in_place(output& o, const char* routine)
{
    output again;
    again.path = o.path;
    again.place = std::move(o.place);
    again.old_size = o.old_size;
    again.kept = o.kept;
    go_in_place(again, std::move(o.renamed.old));
    copy_into(again, o.renamed.temp.f, o.kept, UINT64_MAX, "write", routine);
    (void)temp_drop(o.renamed.temp);
    o = std::move(again);
}

void file_commit(output& o, const char* routine)
{
    for (int tries = 0; o.kind == output_kind::renamed; ++tries) {
        renamed_end end = renamed_commit(o.renamed, o.place, routine);
        if (end == renamed_end::done)
            return;
        if (tries == 100)
            file_fail(o.renamed.temp.f, routine, "write");
        if (end == renamed_end::in_place)
            switch_in_place(o, routine);
        else
            start_over(o, routine);
    }
    if (o.kind == output_kind::in_place)
        in_place_commit(o.in_place, routine);
    else
        file_close(o.stream, routine);
}
