#include "exe/journal_format.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fail.h"

static const unsigned char MAGIC[8] = {'Q', 'L', 'R', 'N', 'J', 'R', 'N', 2};
static constexpr std::size_t HEADER = 64;
static constexpr std::size_t CHECKSUM = 8;

namespace {

// FNV-1a, 64 bits: enough to tell a whole journal from one cut short.
struct checksum {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    void add(const unsigned char* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 0x100000001b3ULL;
    }
};

}  // namespace

static std::array<unsigned char, 1 << 16> buf;

static void put64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

static std::uint64_t get64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

journal_header journal_identity(const file& target, const os_info& of)
{
    journal_header h;
    h.volume = of.volume;
    h.index = of.index;
    os_file_stamp(target.handle, h.generation, h.born);
    return h;
}

bool journal_same_file(const journal_header& a, const journal_header& b)
{
    return a.volume == b.volume && a.index == b.index &&
           a.generation == b.generation && a.born == b.born;
}

void journal_name(journal& j, const os_info& of)
{
    (void)std::snprintf(j.name.data(), j.name.size(),
                        ".quillorn-journal-%016" PRIx64 "-%016" PRIx64,
                        of.volume, of.index);
}

static void make_header(unsigned char* head, const journal_header& h)
{
    std::memcpy(head, MAGIC, 8);
    const std::uint64_t fields[] = {h.volume,   h.index,  h.generation, h.born,
                                    h.old_size, h.offset, h.length};
    for (std::size_t i = 0; i < 7; ++i)
        put64(head + 8 + 8 * i, fields[i]);
}

static journal_header parse_header(const unsigned char* head)
{
    journal_header h;
    std::uint64_t* fields[] = {&h.volume,   &h.index,  &h.generation, &h.born,
                               &h.old_size, &h.offset, &h.length};
    for (std::size_t i = 0; i < 7; ++i)
        *fields[i] = get64(head + 8 + 8 * i);
    return h;
}

// A journal that fits in the buffer goes in one write.
bool journal_write(const journal& j, const file& target,
                   const journal_header& h)
{
    checksum sum;
    make_header(buf.data(), h);
    sum.add(buf.data(), HEADER);
    std::size_t used = HEADER;
    std::uint64_t written = 0;
    for (std::uint64_t done = 0; done < h.length;) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size() - used, h.length - done));
        std::size_t got = 0;
        if (!os_read_at(target.handle, buf.data() + used, n, h.offset + done,
                        got) ||
            got != n)
            return false;
        sum.add(buf.data() + used, n);
        used += n;
        done += n;
        if (used == buf.size()) {
            if (!os_write_at(j.f.handle, buf.data(), used, written))
                return false;
            written += used;
            used = 0;
        }
    }
    if (buf.size() - used < CHECKSUM) {
        if (!os_write_at(j.f.handle, buf.data(), used, written))
            return false;
        written += used;
        used = 0;
    }
    put64(buf.data() + used, sum.h);
    return os_write_at(j.f.handle, buf.data(), used + CHECKSUM, written);
}

static journal_state read_part(const file& f, unsigned char* p, std::size_t n,
                               std::uint64_t at)
{
    std::size_t got = 0;
    if (!os_read_at(f.handle, p, n, at, got))
        return journal_state::unreadable;
    return got == n ? journal_state::whole : journal_state::not_whole;
}

journal_state journal_read(const file& j, const os_info& info,
                           journal_header& h)
{
    unsigned char head[HEADER];
    journal_state s = info.size < HEADER + CHECKSUM
                          ? journal_state::not_whole
                          : read_part(j, head, HEADER, 0);
    if (s != journal_state::whole)
        return s;
    h = parse_header(head);
    // A region past the old end was never saved.
    if (std::memcmp(head, MAGIC, 8) != 0 ||
        h.length != info.size - HEADER - CHECKSUM || h.offset > h.old_size ||
        h.length > h.old_size - h.offset)
        return journal_state::not_whole;
    checksum sum;
    sum.add(head, HEADER);
    for (std::uint64_t done = 0; done < h.length;) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size(), h.length - done));
        s = read_part(j, buf.data(), n, HEADER + done);
        if (s != journal_state::whole)
            return s;
        sum.add(buf.data(), n);
        done += n;
    }
    unsigned char tail[CHECKSUM];
    s = read_part(j, tail, CHECKSUM, HEADER + h.length);
    if (s == journal_state::whole && get64(tail) != sum.h)
        return journal_state::not_whole;
    return s;
}

// Whether the `n` bytes at `at` of `target` read as those in `buf`; a
// handle that may only write reads as changed.
static bool reads_as(const file& target, std::size_t n, std::uint64_t at)
{
    static std::array<unsigned char, 1 << 16> now;
    std::size_t got = 0;
    return os_read_at(target.handle, now.data(), n, at, got) && got == n &&
           std::memcmp(now.data(), buf.data(), n) == 0;
}

bool journal_roll_back(const file& j, const file& target,
                       const journal_header& h, bool& changed)
{
    os_info info;
    if (!os_stat(target.handle, info))
        return false;
    changed = info.size != h.old_size;
    for (std::uint64_t done = 0; done < h.length;) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size(), h.length - done));
        std::size_t got = 0;
        if (!os_read_at(j.handle, buf.data(), n, HEADER + done, got) ||
            got != n)
            return false;
        if (!reads_as(target, n, h.offset + done)) {
            changed = true;
            if (!os_write_at(target.handle, buf.data(), n, h.offset + done))
                return false;
        }
        done += n;
    }
    return !changed ||
           (os_truncate(target.handle, h.old_size) && os_sync(target.handle));
}

// Where the void cannot be made, or not flushed, the magic is put back, so
// that the journal still rolls its file back.
static bool make_void(const journal& j)
{
    static const unsigned char none[sizeof MAGIC] = {};
    if (os_write_at(j.f.handle, none, sizeof none, 0) && os_sync(j.f.handle))
        return true;
    (void)os_write_at(j.f.handle, MAGIC, sizeof MAGIC, 0);
    return false;
}

bool journal_remove(journal& j, const file& target, bool whole)
{
    // One that never was whole guards no byte of the file: its name goes
    // even where it cannot be made void.
    if (!make_void(j) && whole)
        return false;
    // Void, it is no journal whatever its name: a name that stays is a
    // stray, which the next run that opens the file removes.
    if ((j.info.kind != os_kind::missing &&
         !os_remove_at(j.in.folder, j.name.data(), j.info)) ||
        !os_sync_folder(j.in.folder, target.handle))
        warn("WARNING: Cannot remove %s%s!\n", j.in.folder.path.data(),
             j.name.data());
    j.name[0] = '\0';
    // Where the system keeps a name until its last handle goes (Windows
    // before 10, Wine), it goes now, before any success is told. Only
    // that goes with this close.
    (void)os_close(std::exchange(j.f.handle, OS_NO_FILE));
    return true;
}
