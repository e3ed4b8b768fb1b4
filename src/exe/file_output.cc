#include "exe/file_output.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/fail.h"
#include "exe/file.h"
#include "exe/file_open.h"
#include "exe/file_place.h"
#include "exe/journal.h"
#include "exe/platform/platform_process.h"
#include "exe/write_in_place.h"
#include "exe/write_renamed.h"
#include "exe/write_stream.h"

static const char OPEN[] = "file_open";
static const char CRLF[] = "\r\n";

namespace {

// What a run writes, and where: the strategies each keep their own state.
struct output {
    const char* path = nullptr;  // as messages show it
    bool appending = false;
    bool regular = false;  // a device or a pipe is refused
    file_place place;
    const void* bytes = nullptr;
    std::size_t size = 0;
    std::uint64_t old_size = 0;  // of the file replaced or added to
    std::uint64_t kept = 0;      // append: old bytes in front of this run's
    bool join = false;           // append: those end no line
};

enum class put { done, taken };

}  // namespace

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
// CR ends no line, since reading drops it. Old bytes that end none get a
// CR LF after them, so that what is added begins a line.
static void find_append_point(output& o, const file& old)
{
    static std::array<unsigned char, 4096> back;
    std::uint64_t end = o.old_size;
    o.kept = 0;
    o.join = false;
    while (end > 0) {
        auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(end, back.size()));
        file_read_at(old, back.data(), n, end - n, OPEN);
        for (std::size_t i = n; i > 0; --i, --end)
            if (back[i - 1] != 0x1A) {
                o.kept = end;
                o.join = back[i - 1] != '\n';
                return;
            }
    }
}

static void put_in_place(const output& o, file&& old, const char* routine)
{
    in_place_out w;
    in_place_begin(w, std::move(old), o.place, o.old_size, o.kept, OPEN);
    if (o.join)
        in_place_write(w, CRLF, 2, routine);
    in_place_write(w, o.bytes, o.size, routine);
    in_place_commit(w, routine);
}

static put put_renamed(const output& o, renamed_out& w, const char* routine)
{
    renamed_keep_old(w, o.kept);
    if (o.join)
        renamed_write(w, CRLF, 2, routine);
    renamed_write(w, o.bytes, o.size, routine);
    renamed_end end = renamed_commit(w, o.place, routine);
    if (end == renamed_end::taken)
        return put::taken;
    if (end == renamed_end::in_place) {
        // The name is a mount point, which no rename replaces.
        (void)temp_drop(w.temp);
        put_in_place(o, std::move(w.old), routine);
    }
    return put::done;
}

// Only where every name of a file with other links stands in its folder
// does its journal there find it by each of them; and that is safe only
// where no one else could have made those names.
static bool links_all_here(const output& o, const file& old,
                           const os_info& held)
{
    bool in_private = false;
    if (!place_is_private(o.place, in_private))
        open_fail(o);
    std::uint64_t here = 0;
    if (in_private &&
        !os_count_links_in(o.place.in.folder, old.handle, held, here))
        open_fail(o);
    return in_private && here >= held.links;
}

// A file with other names keeps them only if it is written in place: else
// it is replaced, as other tools do, and its other names keep the old
// bytes. A file with one name is replaced unless the new file could not
// be it to everyone else, or it is mounted over its name.
static put put_replacing(const output& o, file&& old, const os_info& held,
                         const char* routine)
{
    bool linked = held.links > 1;
    if ((linked && links_all_here(o, old, held)) ||
        os_is_mount_root(old.handle)) {
        put_in_place(o, std::move(old), routine);
        return put::done;
    }
    renamed_out w;
    renamed_start s = renamed_begin(w, o.place, std::move(old), o.path);
    if (s == renamed_start::no_room)
        no_room(o);
    if (s == renamed_start::not_the_same && linked)
        fail("Error: %s(): Cannot replace %s! It has other links, and a new "
             "file could not keep its owner.\n",
             OPEN, o.path);
    if (s == renamed_start::not_the_same) {
        if (!temp_drop(w.temp))
            open_fail(o);
        put_in_place(o, std::move(w.old), routine);
        return put::done;
    }
    if (linked)
        warn("WARNING: %s had other links, which keep its old bytes\n", o.path);
    return put_renamed(o, w, routine);
}

static put put_new(const output& o, const char* routine)
{
    renamed_out w;
    if (renamed_begin(w, o.place, file{}, o.path) == renamed_start::ready)
        return put_renamed(o, w, routine);
    os_info folder;
    if (!os_stat(o.place.in.folder.handle, folder) ||
        folder.kind != os_kind::directory)
        open_fail(o);
    no_room(o);
}

static void put_stream(const output& o, const char* routine)
{
    stream_out w;
    if (o.regular || !stream_begin(w, o.place, o.path))
        open_fail(o);
    stream_write(w, o.bytes, o.size, routine);
    stream_commit(w, routine);
}

// Writes the file that `o.place` names, as it is now.
static put put_at_place(output& o, const char* routine)
{
    const os_folder& in = o.place.in.folder;
    os_info there;
    if (!os_stat_at(in, o.place.name.data(), there))
        open_fail(o);
    file_refuse_protected(there, o.path);
    if (there.kind == os_kind::other) {
        put_stream(o, routine);
        return put::done;
    }
    if (there.kind != os_kind::regular && there.kind != os_kind::missing)
        open_fail(o);
    os_info held;
    held.owner = os_user();
    file old = there.kind == os_kind::regular ? lock_old(o, held) : file{};
    temp_clean(o.place, held);
    o.kept = 0;
    o.join = false;
    if (old.handle == OS_NO_FILE)
        return put_new(o, routine);
    o.old_size = held.size;
    if (o.appending) {
        // An end that cannot be read cannot be added to.
        if (!old.writable)
            open_fail(o);
        find_append_point(o, old);
    }
    return put_replacing(o, std::move(old), held, routine);
}

void file_put(const char* path, output_mode mode, const void* bytes,
              std::size_t size, const char* routine)
{
    output o;
    o.path = path;
    o.appending = mode == output_mode::append;
    o.regular = mode == output_mode::create_regular;
    o.bytes = bytes;
    o.size = size;
    if (!place_find(o.path, place_use::write, o.place))
        open_fail(o);
    // Another run gave the name to another file while this one wrote: this
    // one starts again on that file, found by the same name in the same
    // folder, never through a link put there meanwhile.
    for (int tries = 0; put_at_place(o, routine) == put::taken; ++tries)
        if (tries == 100)
            fail("Error: %s(): Cannot write %s!\n", routine, o.path);
}
