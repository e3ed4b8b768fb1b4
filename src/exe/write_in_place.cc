#include "exe/write_in_place.h"

#include <utility>

#include "common/fail.h"
#include "exe/platform/platform_process.h"

// Puts the old bytes back, or says where they are kept.
static void put_back(in_place_out& w)
{
    if (!std::exchange(w.open, false))
        return;
    if (!journal_put_back(w.saved, w.target))
        warn("WARNING: The old bytes of %s are kept in %s%s, which the next "
             "run puts back\n",
             w.target.path, w.saved.in.folder.path.data(), w.saved.name.data());
    os_release_signals();
}

in_place_out::in_place_out(in_place_out&& other) noexcept
{
    *this = std::move(other);
}

in_place_out& in_place_out::operator=(in_place_out&& other) noexcept
{
    if (this != &other) {
        put_back(*this);
        target = std::move(other.target);
        saved = std::move(other.saved);
        at = other.at;
        open = std::exchange(other.open, false);
    }
    return *this;
}

in_place_out::~in_place_out()
{
    put_back(*this);
}

void in_place_begin(in_place_out& w, file&& target, const file_place& p,
                    std::uint64_t old_size, std::uint64_t from,
                    const char* routine)
{
    w.target = std::move(target);
    if (!w.target.writable)
        file_fail(w.target, "file_open", "open");
    os_hold_signals();
    w.open = true;
    journal_begin(w.saved, p, w.target, old_size, from, old_size - from,
                  routine);
    w.at = from;
}

void in_place_write(in_place_out& w, const void* buf, std::size_t size,
                    const char* routine)
{
    if (!os_write_at(w.target.handle, buf, size, w.at))
        file_fail(w.target, routine, "write");
    w.at += size;
}

void in_place_commit(in_place_out& w, const char* routine)
{
    if (!os_truncate(w.target.handle, w.at))
        file_fail(w.target, routine, "write");
    if (!os_sync(w.target.handle))
        file_fail(w.target, routine, "flush");
    if (!journal_end(w.saved, w.target))
        file_fail(w.target, routine, "flush");
    w.open = false;
    os_release_signals();
    file_close(w.target, routine);
}
