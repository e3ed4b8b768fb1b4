#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "exe/platform/platform_folders.h"
#include "exe/platform/platform_win32.h"

// Names in a folder are looked up through its path. Its handle does not
// share deletion, so that the folder can be neither renamed nor removed
// while the run holds it, and the path goes on naming it.
static constexpr DWORD SHARE_BUT_DELETE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The folder's own name: "dir\." for "dir\", "D:." for "D:", "." for none;
// a path in the \\?\ form is taken as it is written.
static bool widen_folder(const char* path, wchar_t* out)
{
    char named[OS_PATH_SIZE + 2];
    bool verbatim = std::strncmp(path, "\\\\?\\", 4) == 0;
    int len =
        std::snprintf(named, sizeof named, "%s%s", path, verbatim ? "" : ".");
    return len > 0 && static_cast<std::size_t>(len) < sizeof named &&
           widen(named, out);
}

bool os_open_folder(const char* path, std::size_t length, os_folder& d)
{
    d.handle = OS_NO_FILE;
    d.listed = false;
    if (length >= d.path.size())
        return false;
    std::memcpy(d.path.data(), path, length);
    d.path[length] = '\0';
    wchar_t wide[WIDE_PATH_SIZE];
    if (!widen_folder(d.path.data(), wide))
        return false;
    HANDLE h =
        CreateFileW(wide, FILE_READ_ATTRIBUTES, SHARE_BUT_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Names are looked up by path: a folder with no handle of its own (a
    // device's, as \\.\pipe\ is) still takes them.
    if (h == INVALID_HANDLE_VALUE)
        return !is_missing(GetLastError());
    os_info info;
    bool known = os_stat(reinterpret_cast<os_file>(h), info);
    if (known && info.kind == os_kind::regular) {
        (void)CloseHandle(h);
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    if (!known || info.kind != os_kind::directory) {
        (void)CloseHandle(h);
        return true;
    }
    d.handle = reinterpret_cast<os_file>(h);
    d.listed = true;
    return true;
}

bool os_copy_folder(const os_folder& from, os_folder& to)
{
    to.path = from.path;
    to.listed = from.listed;
    to.handle = OS_NO_FILE;
    if (from.handle == OS_NO_FILE)
        return true;
    HANDLE h = nullptr;
    HANDLE self = GetCurrentProcess();
    if (DuplicateHandle(self, handle_of(from.handle), self, &h, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0)
        return false;
    to.handle = reinterpret_cast<os_file>(h);
    return true;
}

void os_close_folder(os_folder& d)
{
    if (d.handle != OS_NO_FILE)
        (void)CloseHandle(handle_of(d.handle));
    d.handle = OS_NO_FILE;
}

// The name `name` in `d`, widened. Only buffers of the caller's: this runs
// on the thread of a console event too.
static bool widen_at(const os_folder& d, const char* name, wchar_t* out)
{
    char joined[2 * OS_PATH_SIZE];
    int len = std::snprintf(joined, sizeof joined, "%s%s", d.path.data(), name);
    return len > 0 && static_cast<std::size_t>(len) < OS_PATH_SIZE &&
           widen(joined, out);
}

// Opens the name itself, a link too, for what `rights` allow: none that
// another opener's sharing can refuse but DELETE.
static HANDLE open_name(const os_folder& d, const char* name, DWORD rights)
{
    wchar_t wide[WIDE_PATH_SIZE];
    if (!widen_at(d, name, wide)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(
        wide, rights, SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool os_stat_at(const os_folder& d, const char* name, os_info& info)
{
    info = os_info{};
    HANDLE h = open_name(d, name, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return is_missing(GetLastError());
    DWORD tag = 0;
    bool ok =
        os_stat(reinterpret_cast<os_file>(h), info) && reparse_tag(h, tag);
    if (ok && tag == IO_REPARSE_TAG_SYMLINK)
        info.kind = os_kind::link;
    (void)CloseHandle(h);
    return ok;
}

bool os_open_at(const os_folder& d, const char* name, os_access access,
                os_file& f)
{
    wchar_t wide[WIDE_PATH_SIZE];
    return widen_at(d, name, wide) && win32_open(wide, access, f);
}

// FILE_RENAME_INFO with its Windows 10 flags, which the headers show only
// to newer targets.
struct rename_info {
    DWORD flags;
    HANDLE root;
    DWORD name_bytes;
    wchar_t name[WIDE_PATH_SIZE];
};
static_assert(offsetof(rename_info, name) ==
              offsetof(FILE_RENAME_INFO, FileName));
static constexpr DWORD RENAME_REPLACE = 0x1;  // FILE_RENAME_FLAG_...
static constexpr DWORD RENAME_POSIX = 0x2;
static constexpr auto RENAME_INFO_EX =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The POSIX form of the rename, since Windows 10: it replaces a file that
// is open, as the one an append holds locked is, which MoveFileExW cannot.
static bool posix_rename(const wchar_t* from, const wchar_t* to)
{
    static rename_info info;
    if (!prefixed_full_path(to, L"\\??\\", info.name, WIDE_PATH_SIZE))
        return false;
    info.flags = RENAME_REPLACE | RENAME_POSIX;
    info.root = nullptr;
    info.name_bytes =
        static_cast<DWORD>(std::wcslen(info.name) * sizeof(wchar_t));
    HANDLE h = CreateFileW(from, DELETE | SYNCHRONIZE, SHARE_ALL, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok =
        SetFileInformationByHandle(h, RENAME_INFO_EX, &info, sizeof info) != 0;
    DWORD error = GetLastError();
    (void)CloseHandle(h);
    SetLastError(error);
    return ok;
}

// Without that form (FAT, older systems, Wine) the open file is renamed
// aside, which its sharing allows, the new one takes its name, and the old
// one is deleted: it goes when its last handle closes. Not one step, so
// each failure puts back what it can.
static bool rename_via_aside(const wchar_t* from, const wchar_t* to)
{
    static wchar_t aside[WIDE_PATH_SIZE];
    DWORD attributes = GetFileAttributesW(to);
    DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
    int len = std::swprintf(aside, WIDE_PATH_SIZE, L"%ls.old", from);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & refused) != 0 ||
        len <= 0 || len >= WIDE_PATH_SIZE ||
        MoveFileExW(to, aside, MOVEFILE_WRITE_THROUGH) == 0)
        return false;
    if (MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH) == 0) {
        (void)MoveFileExW(aside, to, MOVEFILE_WRITE_THROUGH);
        return false;
    }
    (void)DeleteFileW(aside);
    return true;
}

static bool rename_over_open(const wchar_t* from, const wchar_t* to)
{
    if (posix_rename(from, to))
        return true;
    DWORD error = GetLastError();
    bool unsupported = error == ERROR_INVALID_PARAMETER ||
                       error == ERROR_NOT_SUPPORTED ||
                       error == ERROR_INVALID_FUNCTION;
    return unsupported && rename_via_aside(from, to);
}

static os_renamed rename_error(DWORD error)
{
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return os_renamed::exists;
    if (error == ERROR_NOT_SAME_DEVICE)
        return os_renamed::busy;
    return os_renamed::failed;
}

// ReplaceFileW keeps the attributes, ACL and other properties of the file
// replaced, but only takes a new file that no one holds open: the run lets
// go of both a moment before. Where it fails all the same (another program
// holds one open), the new file is moved over the old one.
static os_renamed replace(const wchar_t* from, const wchar_t* to)
{
    if (ReplaceFileW(to, from, nullptr, REPLACEFILE_WRITE_THROUGH, nullptr,
                     nullptr) != 0 ||
        MoveFileExW(from, to,
                    MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING) != 0)
        return os_renamed::done;
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && rename_over_open(from, to))
        return os_renamed::done;
    return rename_error(error);
}

// Windows renames in one step, but has no exchange.
os_renamed os_rename_at(const os_folder& d, const char* from, const char* to,
                        os_rename how)
{
    static wchar_t wide_from[WIDE_PATH_SIZE];
    static wchar_t wide_to[WIDE_PATH_SIZE];
    if (how == os_rename::exchange)
        return os_renamed::unsupported;
    if (!widen_at(d, from, wide_from) || !widen_at(d, to, wide_to))
        return os_renamed::failed;
    if (how == os_rename::replace)
        return replace(wide_from, wide_to);
    if (MoveFileExW(wide_from, wide_to, MOVEFILE_WRITE_THROUGH) != 0)
        return os_renamed::done;
    return rename_error(GetLastError());
}

bool os_rename_over_locked()
{
    return false;
}

// FILE_DISPOSITION_INFO_EX, which the headers show only to newer targets.
static constexpr auto DISPOSITION_INFO_EX =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
static constexpr DWORD DISPOSE_DELETE = 0x1;  // FILE_DISPOSITION_FLAG_...
static constexpr DWORD DISPOSE_POSIX = 0x2;

// The name goes at once where the system can (Windows 10), though the file
// is open; elsewhere once its last handle closes.
static bool delete_by_handle(HANDLE h)
{
    DWORD flags = DISPOSE_DELETE | DISPOSE_POSIX;
    if (SetFileInformationByHandle(h, DISPOSITION_INFO_EX, &flags,
                                   sizeof flags) != 0)
        return true;
    FILE_DISPOSITION_INFO dispose{TRUE};
    return SetFileInformationByHandle(h, FileDispositionInfo, &dispose,
                                      sizeof dispose) != 0;
}

// The file is deleted through a handle on its name, once that handle shows
// it is the file `was`: no file put there meanwhile goes in its place.
bool os_remove_at(const os_folder& d, const char* name, const os_info& was)
{
    HANDLE h = open_name(d, name, DELETE | FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return is_missing(GetLastError());
    BY_HANDLE_FILE_INFORMATION by{};
    bool ok = GetFileInformationByHandle(h, &by) != 0;
    std::uint64_t index =
        std::uint64_t{by.nFileIndexHigh} << 32 | by.nFileIndexLow;
    if (ok && by.dwVolumeSerialNumber == was.volume && index == was.index)
        ok = delete_by_handle(h);
    (void)CloseHandle(h);
    return ok;
}

// No folder can be flushed on Windows: a rename is written through, and a
// file's flush takes the file system's log, which holds its name, with it.
bool os_sync_folder(const os_folder& /*d*/, os_file /*on_it*/)
{
    return true;
}

namespace {

// What NtQueryInformationFile gives for FileHardLinkInformation, which the
// MinGW headers lack: an entry for each link, with its folder's index.
struct link_entry {
    ULONG next;  // bytes to the next entry; 0 for the last
    LONGLONG parent;
};

struct links_info {
    ULONG needed;
    ULONG returned;
    link_entry first;
};

struct io_status {
    ULONG_PTR status;
    ULONG_PTR information;
};

using query_file = LONG(NTAPI*)(HANDLE, io_status*, PVOID, ULONG, int);

}  // namespace

static constexpr int FILE_HARD_LINK_INFORMATION = 46;

// The system's own call, looked up where it runs: Wine has no
// FindFirstFileNameW and answers this one with a failure.
bool os_count_links_in(const os_folder& d, os_file f, const os_info& /*info*/,
                       std::uint64_t& count)
{
    alignas(8) static unsigned char buf[1 << 16];
    count = 0;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC query = ntdll == nullptr
                        ? nullptr
                        : GetProcAddress(ntdll, "NtQueryInformationFile");
    os_info folder;
    if (d.handle == OS_NO_FILE || query == nullptr)
        return true;
    if (!os_stat(d.handle, folder))
        return false;
    io_status io{};
    // One that cannot name the links (FAT, Wine, too many for the buffer)
    // counts none.
    if (std::bit_cast<query_file>(query)(handle_of(f), &io, buf, sizeof buf,
                                         FILE_HARD_LINK_INFORMATION) < 0)
        return true;
    const auto* info = reinterpret_cast<const links_info*>(buf);
    const unsigned char* at = buf + offsetof(links_info, first);
    for (ULONG i = 0; i < info->returned; ++i) {
        const auto* entry = reinterpret_cast<const link_entry*>(at);
        if (static_cast<std::uint64_t>(entry->parent) == folder.index)
            ++count;
        if (entry->next == 0)
            break;
        at += entry->next;
    }
    return true;
}
