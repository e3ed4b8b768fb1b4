// The recovery of the run that opens a file: its journal is looked up once,
// by the file's identity, and from then on only through its handle, so
// that no name swapped in meanwhile is ever read or written.
#include <array>
#include <cstdio>
#include <utility>

#include "common/fail.h"
#include "exe/journal.h"
#include "exe/platform/platform_process.h"

static const char OPEN[] = "file_open";

// A journal left alone ends the run, whose message names it: each is told
// once without a list of them.
static std::array<char, OS_PATH_SIZE + PLACE_NAME_SIZE + 8> left_name{};

static bool leave_alone(const journal& j, const char*& left)
{
    (void)std::snprintf(left_name.data(), left_name.size(), "%s%s",
                        j.in.folder.path.data(), j.name.data());
    left = left_name.data();
    warn("WARNING: %s was left alone: this run may not roll it back\n", left);
    return false;
}

enum class found { none, open, refused };

// Opened without following a link, never created, and a FIFO never waits.
static found find_journal(const os_folder& in, journal& j, const file& target)
{
    if (os_open_at(in, j.name.data(), os_access::update, j.f.handle))
        return found::open;
    os_info there;
    // A journal that cannot be looked for may be there.
    if (!os_stat_at(in, j.name.data(), there))
        file_fail(target, OPEN, "open");
    return there.kind == os_kind::missing ? found::none : found::refused;
}

// With the file locked, no run that is still alive can be writing it or
// its journal: what the journal holds is all there will ever be. It is
// checked through its handle before anything past its header is read.
static bool recover_locked(journal& j, const file& target, const os_info& of,
                           const char*& left)
{
    if (!os_stat(j.f.handle, j.info))
        file_fail(target, OPEN, "read");
    const os_info& ji = j.info;
    if (ji.kind != os_kind::regular || ji.links != 1 ||
        (ji.owner != of.owner && ji.owner != os_user()))
        return leave_alone(j, left);
    journal_header h;
    journal_state s = journal_read(j.f, ji, h);
    if (s == journal_state::unreadable)
        file_fail(target, OPEN, "read");
    journal_header now = journal_identity(target, of);
    // Cut short while it was written, the file not touched yet; or one of
    // the user's own whose file is gone, another now in its place.
    bool gone = s == journal_state::whole && !journal_same_file(h, now) &&
                h.volume == now.volume && h.index == now.index &&
                ji.owner == os_user();
    if (s == journal_state::not_whole || gone) {
        if (!journal_remove(j, target))
            file_fail(target, OPEN, "write");
        return true;
    }
    if (!journal_same_file(h, now))
        return leave_alone(j, left);
    bool changed = false;
    if (!journal_roll_back(j.f, target, h, changed))
        file_fail(target, OPEN, "write");
    if (changed)
        warn("WARNING: A run cut short was undone: %s has its old bytes "
             "back\n",
             target.path);
    if (!journal_remove(j, target))
        file_fail(target, OPEN, "write");
    return true;
}

// A handle that may write the file, where the one given reads only: the
// name must still lead to the file it holds.
static bool writer(const file_place& p, const file& target, const os_info& of,
                   file& w)
{
    w.path = target.path;
    os_info info;
    return os_open_at(p.in.folder, p.name.data(), os_access::update,
                      w.handle) &&
           os_stat(w.handle, info) && os_same_file(info, of);
}

// Takes the lock where no one holds it. Where a live run does, the run
// waits for it, as it would to read or write the file, and looks anew
// for what that run left.
static found lock_to_recover(journal& j, const file& to, found was)
{
    bool busy = false;
    if (os_try_lock(to.handle, false, busy))
        return was;
    if (!busy)
        file_fail(to, OPEN, "lock");
    file_lock(to, false, OPEN);
    if (j.f.handle != OS_NO_FILE)
        (void)os_close(std::exchange(j.f.handle, OS_NO_FILE));
    return find_journal(j.in.folder, j, to);
}

bool journal_recover(const file_place& p, const file& target, bool locked,
                     const char*& left)
{
    os_info of = file_info(target, OPEN);
    if (of.kind != os_kind::regular)
        return true;
    journal j;
    j.f.path = target.path;
    journal_name(j, of);
    found f = find_journal(p.in.folder, j, target);
    if (f == found::none)
        return true;
    if (!place_copy_folder(p.in.folder, j.in))
        file_fail(target, OPEN, "open");
    file w;
    const file* to = &target;
    if (!locked && !target.writable) {
        if (!writer(p, target, of, w))
            return leave_alone(j, left);
        to = &w;
    }
    if (!locked)
        f = lock_to_recover(j, *to, f);
    bool ok =
        f == found::none || (f == found::open ? recover_locked(j, *to, of, left)
                                              : leave_alone(j, left));
    if (!locked)
        file_unlock(*to, OPEN);
    return ok;
}
