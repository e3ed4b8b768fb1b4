#include "exe/journal.h"

// A begin that fails leaves no journal: the file was not touched yet.
[[noreturn]] static void begin_fail(journal& j, const file& target,
                                    const char* routine, const char* verb)
{
    (void)journal_remove(j, target, false);
    file_fail(target, routine, verb);
}

void journal_begin(journal& j, const file_place& p, const file& target,
                   std::uint64_t old_size, std::uint64_t offset,
                   std::uint64_t length, const char* routine)
{
    os_info of;
    if (!os_stat(target.handle, of))
        file_fail(target, routine, "write");
    j.f.path = target.path;
    journal_name(j, of);
    if (!place_copy_folder(p.in.folder, j.in) ||
        !os_open_at(j.in.folder, j.name.data(), os_access::create_private,
                    j.f.handle)) {
        j.name[0] = '\0';
        file_fail(target, routine, "write");
    }
    // Made just now, under the file's lock, the name is still its own.
    if (!os_stat(j.f.handle, j.info)) {
        if (!os_stat_at(j.in.folder, j.name.data(), j.info))
            j.info = os_info{};
        begin_fail(j, target, routine, "write");
    }
    journal_header h = journal_identity(target, of);
    h.old_size = old_size;
    h.offset = offset;
    h.length = length;
    // The file's owner may roll it back too.
    bool kept = false;
    if (!journal_write(j, target, h) ||
        !os_copy_identity(target.handle, j.f.handle, kept))
        begin_fail(j, target, routine, "write");
    if (!os_sync(j.f.handle) || !os_sync_folder(j.in.folder, j.f.handle))
        begin_fail(j, target, routine, "flush");
    j.whole = true;
}

bool journal_end(journal& j, const file& target)
{
    return journal_remove(j, target);
}

bool journal_put_back(journal& j, const file& target)
{
    if (j.name[0] == '\0')
        return true;
    // The file was not touched before its journal was whole. One that
    // stays keeps its name, for the message that tells of it.
    if (!j.whole)
        return journal_remove(j, target, false);
    os_info info;
    journal_header h;
    bool changed = false;
    return os_stat(j.f.handle, info) &&
           journal_read(j.f, info, h) == journal_state::whole &&
           journal_roll_back(j.f, target, h, changed) &&
           journal_remove(j, target);
}
