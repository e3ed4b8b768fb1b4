#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "exe/platform/platform_names.h"
#include "exe/platform/platform_win32.h"

static bool starts_with(const wchar_t* text, const wchar_t* prefix)
{
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

bool prefixed_full_path(const wchar_t* path, const wchar_t* drive, wchar_t* out,
                        int size)
{
    wchar_t full[WIDE_PATH_SIZE];
    DWORD n = GetFullPathNameW(path, WIDE_PATH_SIZE, full, nullptr);
    if (n == 0 || n >= WIDE_PATH_SIZE)
        return false;
    const wchar_t* rest = full;
    const wchar_t* unc = L"";
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) {
        rest = full + 4;
    } else if (starts_with(full, L"\\\\")) {
        rest = full + 2;
        unc = L"UNC\\";
    }
    int len = std::swprintf(out, static_cast<std::size_t>(size), L"%ls%ls%ls",
                            drive, unc, rest);
    return len > 0 && len < size;
}

bool widen(const char* path, wchar_t* out, int size)
{
    int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, size);
    if (n <= 0)
        return false;
    // The limit is on the full path, which a short name in a deep folder
    // can pass.
    if (n < MAX_PATH - 12 &&
        GetFullPathNameW(out, 0, nullptr, nullptr) < MAX_PATH - 12)
        return true;
    wchar_t given[WIDE_PATH_SIZE];
    std::wmemcpy(given, out, static_cast<std::size_t>(n));
    return prefixed_full_path(given, L"\\\\?\\", out, size);
}

bool is_missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
}

bool os_stat_path(const char* path, os_info& info)
{
    info = os_info{};
    wchar_t wide[WIDE_PATH_SIZE];
    if (!widen(path, wide))
        return false;
    // Only the attributes, which no other opener's sharing can refuse.
    HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return is_missing(GetLastError());
    bool ok = os_stat(reinterpret_cast<os_file>(h), info);
    (void)CloseHandle(h);
    return ok;
}

static const wchar_t* last_part(const wchar_t* path)
{
    const wchar_t* part = path;
    for (const wchar_t* p = path; *p != L'\0'; ++p)
        if (*p == L'/' || *p == L'\\')
            part = p + 1;
    return part;
}

// The file systems ignore case, so a name exists here only if the disk
// spells it the same way, as it would on POSIX.
bool os_exists(const char* path)
{
    wchar_t wide[WIDE_PATH_SIZE];
    if (!widen(path, wide) || std::wcspbrk(last_part(wide), L"*?") != nullptr)
        return false;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(wide, &found);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    (void)FindClose(h);
    return std::wcscmp(found.cFileName, last_part(wide)) == 0;
}

// Links on Windows are the file system's business: a name is used as given.
bool os_resolve_links(const char* path, char* out, std::size_t size)
{
    std::size_t len = std::strlen(path);
    if (len >= size)
        return false;
    std::memmove(out, path, len + 1);
    return true;
}

// Passes on the entry `name` in UTF-8. One that UTF-8 cannot spell (a lone
// surrogate) could never be named on the command line.
static void visit_entry(const wchar_t* name,
                        void (*visit)(const char* name, void* ctx), void* ctx)
{
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0)
        return;
    char narrow[OS_PATH_SIZE];
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, narrow,
                            sizeof narrow, nullptr, nullptr) > 0)
        visit(narrow, ctx);
}

bool os_list_dir(const char* dir, void (*visit)(const char* name, void* ctx),
                 void* ctx)
{
    wchar_t pattern[WIDE_PATH_SIZE];
    if (!widen(dir, pattern, WIDE_PATH_SIZE - 2))
        return false;
    std::size_t len = std::wcslen(pattern);
    // "D:" is the current folder of drive D, not its root.
    bool ends_in_separator =
        len > 0 && (pattern[len - 1] == L'\\' || pattern[len - 1] == L'/' ||
                    (len == 2 && pattern[1] == L':'));
    std::wcscpy(pattern + len, ends_in_separator ? L"*" : L"\\*");
    WIN32_FIND_DATAW entry{};
    HANDLE h = FindFirstFileW(pattern, &entry);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do
        visit_entry(entry.cFileName, visit, ctx);
    while (FindNextFileW(h, &entry) != 0);
    bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    (void)FindClose(h);
    return ok;
}

std::size_t os_folder_length(const char* path)
{
    std::size_t len = 0;
    // "D:t" is "t" in the current folder of drive D.
    if (((path[0] >= 'A' && path[0] <= 'Z') ||
         (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':')
        len = 2;
    for (std::size_t i = len; path[i] != '\0'; ++i)
        if (path[i] == '/' || path[i] == '\\')
            len = i + 1;
    return len;
}

bool os_is_separator(char c)
{
    return c == '/' || c == '\\';
}

static bool same_word(std::string_view a, std::string_view upper)
{
    if (a.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c =
            a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        if (c != upper[i])
            return false;
    }
    return true;
}

// The names Windows keeps for devices in every folder: the part before the
// first dot (or colon), less trailing spaces, in any case, with the
// superscript digits 1 to 3 counting as digits for COM and LPT.
bool os_is_device_name(const char* name)
{
    const char* part = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (os_is_separator(*p))
            part = p + 1;
    std::size_t len = std::strcspn(part, ".:");
    while (len > 0 && part[len - 1] == ' ')
        --len;
    std::string_view base(part, len);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
        if (same_word(base, device))
            return true;
    if (base.size() < 4 || !(same_word(base.substr(0, 3), "COM") ||
                             same_word(base.substr(0, 3), "LPT")))
        return false;
    std::string_view digit = base.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
           digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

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
// replaced, but only takes a new file that no one holds open; a run holds
// its own temporary file open, locked, and that is moved over the old one.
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
