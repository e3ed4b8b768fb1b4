#include "exe/write_in_place.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "exe/platform/platform_process.h"

// Whether the region reads back as the old bytes that went into it.
static bool reads_as_old(const in_place_out& w)
{
    static std::array<unsigned char, 1 << 14> now;
    const in_place_region& r = w.region;
    const auto* old = static_cast<const unsigned char*>(r.old);
    for (std::size_t done = 0; done < r.size;) {
        std::size_t n = std::min(now.size(), r.size - done);
        std::size_t got = 0;
        if (!os_read_at(w.target.handle, now.data(), n, r.offset + done, got) ||
            got != n || std::memcmp(now.data(), old + done, n) != 0)
            return false;
        done += n;
    }
    return true;
}

// The region's old bytes go back from memory; the journal, which holds
// them too, goes once they read back as they were. A write that stops
// part way, where the failed one stopped, may still have put back all
// that changed: the bytes read back decide.
static bool region_back(in_place_out& w)
{
    const in_place_region& r = w.region;
    if (!w.saved.whole)
        return false;
    (void)os_write_at(w.target.handle, r.old, r.size, r.offset);
    return os_sync(w.target.handle) && reads_as_old(w) &&
           journal_end(w.saved, w.target);
}

// Puts the old bytes back and removes the journal; false if the journal
// stays, for the next run. The signals held stay held, so that what is
// told of it is told before a signal that came meanwhile ends the run.
static bool put_back(in_place_out& w)
{
    return (w.region.what != nullptr && region_back(w)) ||
           journal_put_back(w.saved, w.target);
}

static void put_back_or_tell(in_place_out& w)
{
    if (!std::exchange(w.open, false))
        return;
    if (!put_back(w))
        warn("WARNING: The old bytes of %s are kept in %s%s, which the next "
             "run puts back\n",
             w.target.path, w.saved.in.folder.path.data(), w.saved.name.data());
    os_release_signals();
}

// A region's failure tells whether its old bytes are back.
[[noreturn]] static void fail_writing(in_place_out& w, const char* routine,
                                      const char* verb)
{
    if (w.region.what == nullptr)
        file_fail(w.target, routine, verb);
    w.open = false;
    bool back = put_back(w);
    os_release_signals();
    if (back)
        fail("Error: %s(): Cannot %s %s! Its %s was restored as it was.\n",
             routine, verb, w.target.path, w.region.what);
    fail("Error: %s(): Cannot %s %s! Restoring its %s failed too; the next "
         "run puts it back.\n",
         routine, verb, w.target.path, w.region.what);
}

in_place_out::~in_place_out()
{
    put_back_or_tell(*this);
}

static void begin(in_place_out& w, file&& target, const file_place& p,
                  std::uint64_t old_size, std::uint64_t from,
                  std::uint64_t length, const char* routine)
{
    w.target = std::move(target);
    if (!w.target.writable)
        file_fail(w.target, "file_open", "open");
    os_hold_signals();
    w.open = true;
    journal_begin(w.saved, p, w.target, old_size, from, length, routine);
    w.at = from;
}

void in_place_begin(in_place_out& w, file&& target, const file_place& p,
                    std::uint64_t old_size, std::uint64_t from,
                    const char* routine)
{
    begin(w, std::move(target), p, old_size, from, old_size - from, routine);
}

void in_place_begin_region(in_place_out& w, file&& target, const file_place& p,
                           std::uint64_t size, const in_place_region& r,
                           const char* routine)
{
    w.region = r;
    begin(w, std::move(target), p, size, r.offset, r.size, routine);
}

void in_place_write(in_place_out& w, const void* buf, std::size_t size,
                    const char* routine)
{
    if (!os_write_at(w.target.handle, buf, size, w.at))
        fail_writing(w, routine, "write");
    w.at += size;
}

void in_place_commit(in_place_out& w, const char* routine)
{
    if (w.region.what == nullptr && !os_truncate(w.target.handle, w.at))
        fail_writing(w, routine, "write");
    if (!os_sync(w.target.handle))
        fail_writing(w, routine, "flush");
    // The handle kept is the way back after a failed close.
    if (!os_close_keeping(w.target.handle))
        fail_writing(w, routine, "close");
    if (!journal_end(w.saved, w.target))
        fail_writing(w, routine, "flush");
    w.open = false;
    os_release_signals();
    // Only the lock goes with this close: nothing is lost if it fails.
    (void)os_close(std::exchange(w.target.handle, OS_NO_FILE));
}
