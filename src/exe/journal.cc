#include "exe/journal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "exe/platform/platform_process.h"

static const char SUFFIX[] = "-journal";
static const unsigned char MAGIC[8] = {'Q', 'L', 'R', 'N', 'J', 'R', 'N', 1};

// The header: magic, volume, index, old length, region offset, region
// length, all little-endian; then the region's bytes, then the checksum.
static constexpr std::size_t HEADER = 48;
static constexpr std::size_t CHECKSUM = 8;

namespace {

struct header {
    std::uint64_t volume, index, old_size, offset, length;
};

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

// Every name of a place has room for the suffix.
static_assert(sizeof journal::name >= PLACE_NAME_SIZE - 1 + sizeof SUFFIX);

static void name_journal(journal& j, const file_place& p)
{
    std::size_t len = std::strlen(p.name.data());
    std::memcpy(j.name.data(), p.name.data(), len);
    std::memcpy(j.name.data() + len, SUFFIX, sizeof SUFFIX);
}

// Copies the region's old bytes from the target into the journal, after
// `head`; a journal that fits in the buffer goes in one write.
static bool write_journal(const journal& j, const file& target,
                          const unsigned char* head, const header& h)
{
    checksum sum;
    sum.add(head, HEADER);
    std::memcpy(buf.data(), head, HEADER);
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

static void make_header(unsigned char* head, const header& h)
{
    std::memcpy(head, MAGIC, 8);
    put64(head + 8, h.volume);
    put64(head + 16, h.index);
    put64(head + 24, h.old_size);
    put64(head + 32, h.offset);
    put64(head + 40, h.length);
}

void journal_begin(journal& j, const file_place& p, const file& target,
                   std::uint64_t old_size, std::uint64_t offset,
                   std::uint64_t length, const char* routine)
{
    os_info of = file_info(target, routine);
    j.f.path = target.path;
    name_journal(j, p);
    if (!place_copy_folder(p.in.folder, j.in) ||
        !os_open_at(j.in.folder, j.name.data(), os_access::create_private,
                    j.f.handle)) {
        j.name[0] = '\0';
        file_fail(target, routine, "write");
    }
    j.info = file_info(j.f, routine);
    // The file's owner may roll it back too.
    bool kept = false;
    header h{of.volume, of.index, old_size, offset, length};
    unsigned char head[HEADER];
    make_header(head, h);
    if (!write_journal(j, target, head, h) ||
        !os_copy_identity(target.handle, j.f.handle, kept))
        file_fail(target, routine, "write");
    if (!os_sync(j.f.handle) || !os_sync_folder(j.in.folder, j.f.handle))
        file_fail(target, routine, "flush");
    j.whole = true;
}

bool journal_end(journal& j, const file& target)
{
    if (!os_remove_at(j.in.folder, j.name.data(), j.info) ||
        !os_sync_folder(j.in.folder, target.handle))
        return false;
    j.name[0] = '\0';
    // Where the system keeps a name until its last handle goes (Windows
    // before 10, Wine), it goes now, before any success is told. Only
    // that goes with this close.
    (void)os_close(std::exchange(j.f.handle, OS_NO_FILE));
    return true;
}

namespace {

enum class journal_state { whole, not_whole, unreadable };

}  // namespace

// A journal that cannot be read may still be whole: it must stay.
static journal_state read_part(const file& f, unsigned char* p, std::size_t n,
                               std::uint64_t at)
{
    std::size_t got = 0;
    if (!os_read_at(f.handle, p, n, at, got))
        return journal_state::unreadable;
    return got == n ? journal_state::whole : journal_state::not_whole;
}

// Reads and checks the whole journal.
static journal_state read_header(const file& f, header& h)
{
    os_info info;
    unsigned char head[HEADER];
    if (!os_stat(f.handle, info))
        return journal_state::unreadable;
    journal_state s = info.size < HEADER + CHECKSUM
                          ? journal_state::not_whole
                          : read_part(f, head, HEADER, 0);
    if (s != journal_state::whole)
        return s;
    h = {get64(head + 8), get64(head + 16), get64(head + 24), get64(head + 32),
         get64(head + 40)};
    if (std::memcmp(head, MAGIC, 8) != 0 ||
        h.length != info.size - HEADER - CHECKSUM)
        return journal_state::not_whole;
    checksum sum;
    sum.add(head, HEADER);
    for (std::uint64_t done = 0; done < h.length;) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size(), h.length - done));
        s = read_part(f, buf.data(), n, HEADER + done);
        if (s != journal_state::whole)
            return s;
        sum.add(buf.data(), n);
        done += n;
    }
    unsigned char tail[CHECKSUM];
    s = read_part(f, tail, CHECKSUM, HEADER + h.length);
    if (s == journal_state::whole && get64(tail) != sum.h)
        return journal_state::not_whole;
    return s;
}

// Writes the region back from the journal and gives the file its length.
static bool roll_back(const file& j, const file& target, const header& h)
{
    for (std::uint64_t done = 0; done < h.length;) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf.size(), h.length - done));
        std::size_t got = 0;
        if (!os_read_at(j.handle, buf.data(), n, HEADER + done, got) ||
            got != n ||
            !os_write_at(target.handle, buf.data(), n, h.offset + done))
            return false;
        done += n;
    }
    return os_truncate(target.handle, h.old_size) && os_sync(target.handle);
}

bool journal_put_back(journal& j, const file& target)
{
    if (j.name[0] == '\0')
        return true;
    // The file was not touched before its journal was whole. One that
    // stays keeps its name, for the message that tells of it.
    if (!j.whole) {
        if (!os_remove_at(j.in.folder, j.name.data(), j.info))
            return false;
        j.name[0] = '\0';
        return true;
    }
    header h;
    if (read_header(j.f, h) != journal_state::whole ||
        !roll_back(j.f, target, h) ||
        !os_remove_at(j.in.folder, j.name.data(), j.info) ||
        !os_sync_folder(j.in.folder, target.handle))
        return false;
    j.name[0] = '\0';
    return true;
}

// Files beside which a journal was left alone, so that it is told once.
static std::array<os_info, 8> left_alone;
static std::size_t left_alone_count = 0;

// `itself` is what the journal is, so that one without its file is told
// once too.
static bool leave_alone(const journal& j, const os_info& itself)
{
    for (std::size_t i = 0; i < left_alone_count; ++i)
        if (os_same_file(left_alone[i], itself))
            return false;
    if (left_alone_count < left_alone.size())
        left_alone[left_alone_count++] = itself;
    warn("WARNING: %s%s was left alone: this run may not roll it back\n",
         j.in.folder.path.data(), j.name.data());
    return false;
}

// With the target locked, no run that is still alive can be writing it or
// its journal: what the journal holds is all there will ever be.
static bool recover_locked(journal& j, const file& target, const char* path)
{
    os_info of = file_info(target, "file_open");
    os_info now;
    if (!os_stat_at(j.in.folder, j.name.data(), now))
        file_fail(target, "file_open", "open");
    if (now.kind == os_kind::missing)
        return true;  // the run that wrote it finished meanwhile
    if (now.kind != os_kind::regular || now.links != 1 ||
        (now.owner != of.owner && now.owner != os_user()) ||
        !os_open_at(j.in.folder, j.name.data(), os_access::read, j.f.handle))
        return leave_alone(j, now);
    j.info = file_info(j.f, "file_open");
    header h;
    journal_state s = read_header(j.f, h);
    if (s == journal_state::unreadable)
        file_fail(target, "file_open", "read");
    if (s == journal_state::not_whole) {
        // Cut short while it was written: the file was not touched yet.
        if (!os_remove_at(j.in.folder, j.name.data(), j.info) ||
            !os_sync_folder(j.in.folder, target.handle))
            file_fail(target, "file_open", "write");
        return true;
    }
    if (h.volume != of.volume || h.index != of.index)
        return leave_alone(j, now);
    j.whole = true;
    if (!journal_put_back(j, target))
        file_fail(target, "file_open", "write");
    warn("WARNING: A run cut short was undone: %s has its old bytes back\n",
         path);
    return true;
}

bool journal_recover(const file_place& p, const char* path)
{
    journal j;
    os_info there;
    file target;
    target.path = path;
    name_journal(j, p);
    // A journal that cannot be looked for may be there.
    if (!os_stat_at(p.in.folder, j.name.data(), there))
        file_fail(target, "file_open", "open");
    if (there.kind == os_kind::missing)
        return true;
    if (!place_copy_folder(p.in.folder, j.in))
        file_fail(target, "file_open", "open");
    if (!os_open_at(j.in.folder, p.name.data(), os_access::update,
                    target.handle)) {
        // A journal of this user's whose file is gone has nothing to put
        // back: it goes.
        os_info of;
        if (os_stat_at(j.in.folder, p.name.data(), of) &&
            of.kind == os_kind::missing && there.kind == os_kind::regular &&
            there.owner == os_user() &&
            os_remove_at(j.in.folder, j.name.data(), there))
            return true;
        return leave_alone(j, there);
    }
    file_lock(target, false, "file_open");
    return recover_locked(j, target, path);
}

namespace {

struct found_journals {
    std::array<std::array<char, PLACE_NAME_SIZE>, 16> names;
    std::size_t count = 0;
};

}  // namespace

static void note_journal(const char* name, void* ctx)
{
    auto* found = static_cast<found_journals*>(ctx);
    std::size_t len = std::strlen(name);
    std::size_t stem = len - (sizeof SUFFIX - 1);
    if (len <= sizeof SUFFIX - 1 || stem >= PLACE_NAME_SIZE ||
        std::strcmp(name + stem, SUFFIX) != 0 ||
        found->count == found->names.size())
        return;
    std::memcpy(found->names[found->count].data(), name, stem);
    found->names[found->count++][stem] = '\0';
}

void journal_recover_folder()
{
    static found_journals found;
    found.count = 0;
    char here[] = ".";
    (void)os_list_dir(here, note_journal, &found);
    for (std::size_t i = 0; i < found.count; ++i) {
        file_place p;
        p.name = found.names[i];
        if (os_open_folder("", 0, p.in.folder))
            (void)journal_recover(p, p.name.data());
    }
}
