#include "exe/temp_file.h"

#include <csignal>
#include <utility>

#include "common/fail.h"
#include "exe/path_match.h"
#include "exe/platform/platform_process.h"
#include "exe/temp_name.h"

namespace {

// What the signal handler needs to remove a temporary file, and only it.
struct registered {
    os_folder in;
    std::array<char, PLACE_NAME_SIZE + 20> name;
    os_info info;
};

}  // namespace

// A run has one temporary file at a time: one that starts over removes
// the last before it makes the next. The slots to spare cost nothing.
static constexpr int SLOTS = 4;
static std::array<registered, SLOTS> slots;
static volatile std::sig_atomic_t in_use[SLOTS];

static void remove_registered()
{
    for (int i = 0; i < SLOTS; ++i)
        if (in_use[i] != 0)
            (void)os_remove_at(slots[i].in, slots[i].name.data(),
                               slots[i].info);
}

// Called with signals held, so that the handler never sees half a name.
static int take_slot(const temp_file& t)
{
    static bool started = false;
    if (!started) {
        os_on_end(remove_registered);
        started = true;
    }
    for (int i = 0; i < SLOTS; ++i) {
        if (in_use[i] == 0) {
            slots[i] = {t.in.folder, t.name, t.info};
            in_use[i] = 1;
            return i;
        }
    }
    return -1;
}

void temp_keep(temp_file& t)
{
    signal_hold hold;
    if (t.slot >= 0)
        in_use[t.slot] = 0;
    t.slot = -1;
    t.name[0] = '\0';
}

// A temporary file that goes with a failed run and cannot be removed is
// named, so that the user can remove it.
temp_file::~temp_file()
{
    std::array<char, PLACE_NAME_SIZE + 20> was = name;
    if (!temp_remove(*this))
        warn("Error: file_undo(): Cannot remove %s%s!\n", in.folder.path.data(),
             was.data());
}

static bool random_name(temp_file& t, const char* beside)
{
    unsigned char bytes[TEMP_RANDOM_LEN];
    if (!os_random(bytes, sizeof bytes))
        return false;
    temp_name_make(t.name.data(), beside, bytes);
    return true;
}

namespace {

enum class attempt { made, try_again, failed };

}  // namespace

// Takes the file just made under `t.name` as this run's: locked, and
// known to the signal handler.
static attempt take_made(temp_file& t)
{
    bool busy = false;
    // Made a moment ago with O_EXCL: what the name leads to is it, should
    // its own handle not tell.
    if (!os_stat(t.f.handle, t.info) &&
        !os_stat_at(t.in.folder, t.name.data(), t.info)) {
        // Unknown, it cannot be told from another file put there: named.
        (void)os_close(std::exchange(t.f.handle, OS_NO_FILE));
        warn("Error: file_undo(): Cannot remove %s%s!\n",
             t.in.folder.path.data(), t.name.data());
        return attempt::failed;
    }
    // Another run may take it for a leftover in the moment before it is
    // locked, and remove it; but only while that run holds the lock, so
    // once this one has it, the name tells whether it is still there.
    os_info there;
    bool seen = os_try_lock(t.f.handle, false, busy) &&
                os_stat_at(t.in.folder, t.name.data(), there);
    if (seen && !os_same_file(there, t.info))
        busy = true;
    else if (seen) {
        t.slot = take_slot(t);
        if (t.slot >= 0)
            return attempt::made;
    }
    (void)os_close(std::exchange(t.f.handle, OS_NO_FILE));
    if (busy)
        return attempt::try_again;
    if (!os_remove_at(t.in.folder, t.name.data(), t.info))
        warn("Error: file_undo(): Cannot remove %s%s!\n",
             t.in.folder.path.data(), t.name.data());
    return attempt::failed;
}

static attempt try_name(temp_file& t, const file_place& p, os_access access)
{
    if (!random_name(t, p.name.data()))
        return attempt::failed;
    if (os_open_at(t.in.folder, t.name.data(), access, t.f.handle))
        return take_made(t);
    // Only a name taken already is worth another try.
    os_info there;
    return os_stat_at(t.in.folder, t.name.data(), there) &&
                   there.kind != os_kind::missing
               ? attempt::try_again
               : attempt::failed;
}

bool temp_make(temp_file& t, const file_place& p, const char* path,
               os_access access)
{
    t.f.path = path;
    if (!place_copy_folder(p.in.folder, t.in))
        return false;
    signal_hold hold;
    attempt a = attempt::try_again;
    for (int tries = 0; tries < 100 && a == attempt::try_again; ++tries)
        a = try_name(t, p, access);
    if (a == attempt::made)
        return true;
    t.name[0] = '\0';
    return false;
}

bool temp_remove(temp_file& t)
{
    if (t.name[0] == '\0')
        return true;
    signal_hold hold;
    bool removed = os_remove_at(t.in.folder, t.name.data(), t.info);
    temp_keep(t);
    return removed;
}

bool temp_drop(temp_file& t)
{
    std::array<char, PLACE_NAME_SIZE + 20> stray = t.name;
    if (temp_remove(t))
        return true;
    warn("WARNING: Cannot remove %s%s!\n", t.in.folder.path.data(),
         stray.data());
    return false;
}

// A run holds the lock of its temporary file until it is done with it, so
// one that can be locked is no live run's.
static void remove_leftover(const char* name, const file_place& p,
                            std::uint32_t owner)
{
    const os_folder& in = p.in.folder;
    if (!temp_name_of(name, p.name.data(), false))
        return;
    file f;
    os_info info;
    bool busy = false;
    if (!os_open_at(in, name, os_access::read, f.handle) ||
        !os_stat(f.handle, info) || info.kind != os_kind::regular ||
        (info.owner != os_user() && info.owner != owner) ||
        !os_try_lock(f.handle, false, busy))
        return;
    (void)os_remove_at(in, name, info);
}

// Only the names that the case-blind lookup saw in its listing are tried:
// a run lists no folder for its leftovers alone.
void temp_clean(const file_place& p, const os_info& target)
{
    for (std::size_t i = 0; const char* name = match_noted(i); ++i)
        remove_leftover(name, p, target.owner);
}
