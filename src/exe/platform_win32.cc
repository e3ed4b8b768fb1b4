// The calls of platform.h on Windows. Paths arrive in the ANSI code page, as
// argv does, and are widened for the W calls. Every file is opened shared
// for reading, writing and deleting, so that one this run or another holds
// open can still be renamed over. Handles are binary: the program writes
// its own CR LF where a file needs them.
#include <windows.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

#include "exe/platform.h"

// Room for a path made absolute, in the \\?\ form.
static constexpr int WIDE_PATH_SIZE = 2 * OS_PATH_SIZE;
static constexpr DWORD SHARE_ALL =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// At most this much per ReadFile or WriteFile, whose counts are 32 bits.
static constexpr std::size_t MAX_CALL = DWORD{1} << 30;

static HANDLE handle_of(os_file f)
{
    return std::bit_cast<HANDLE>(f);
}

static bool starts_with(const wchar_t* text, const wchar_t* prefix)
{
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// `path` made absolute, behind `drive` ("\\?\" or "\??\"), or for a share
// behind the same with "UNC\".
static bool prefixed_full_path(const wchar_t* path, const wchar_t* drive,
                               wchar_t* out, int size)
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

// Widens `path`; a long one becomes absolute in the \\?\ form, which the
// system does not cut at MAX_PATH.
static bool widen(const char* path, wchar_t* out, int size = WIDE_PATH_SIZE)
{
    int n =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, out, size);
    if (n <= 0)
        return false;
    if (n < MAX_PATH - 12)
        return true;
    wchar_t given[WIDE_PATH_SIZE];
    std::wmemcpy(given, out, static_cast<std::size_t>(n));
    return prefixed_full_path(given, L"\\\\?\\", out, size);
}

bool os_open(const char* path, os_access access, os_file& f)
{
    wchar_t wide[WIDE_PATH_SIZE];
    if (!widen(path, wide))
        return false;
    DWORD rights = GENERIC_READ;
    DWORD how = OPEN_EXISTING;
    // As on POSIX, a folder opens for reading; reading it fails.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    // A named pipe's writer must be there already; there is nothing to wait
    // for, so a stream opens as any file does.
    bool reading =
        access == os_access::read || access == os_access::read_stream;
    if (!reading) {
        rights |= GENERIC_WRITE;
        flags = FILE_ATTRIBUTE_NORMAL;
    }
    if (access == os_access::create_new)
        how = CREATE_NEW;
    HANDLE h =
        CreateFileW(wide, rights, SHARE_ALL, nullptr, how, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    f = reinterpret_cast<os_file>(h);
    return true;
}

bool os_close(os_file f)
{
    return CloseHandle(handle_of(f)) != 0;
}

bool os_stat(os_file f, os_info& info)
{
    HANDLE h = handle_of(f);
    info = os_info{};
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return false;
    if (type != FILE_TYPE_DISK) {
        info.kind = os_kind::other;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION by{};
    if (GetFileInformationByHandle(h, &by) == 0)
        return false;
    info.kind = (by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                    ? os_kind::directory
                    : os_kind::regular;
    info.size = std::uint64_t{by.nFileSizeHigh} << 32 | by.nFileSizeLow;
    info.volume = by.dwVolumeSerialNumber;
    info.index = std::uint64_t{by.nFileIndexHigh} << 32 | by.nFileIndexLow;
    return true;
}

static bool is_missing(DWORD error)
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

static DWORD call_size(std::size_t size)
{
    return static_cast<DWORD>(size < MAX_CALL ? size : MAX_CALL);
}

bool os_read(os_file f, void* buf, std::size_t size, std::size_t& got)
{
    DWORD n = 0;
    got = 0;
    if (ReadFile(handle_of(f), buf, call_size(size), &n, nullptr) != 0) {
        got = n;
        return true;
    }
    // A pipe whose writer has gone is at its end.
    DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
}

static OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

static bool read_at(HANDLE h, unsigned char* p, std::size_t size,
                    std::uint64_t offset, std::size_t& got)
{
    got = 0;
    while (got < size) {
        OVERLAPPED at = at_offset(offset + got);
        DWORD n = 0;
        if (ReadFile(h, p + got, call_size(size - got), &n, &at) == 0)
            return GetLastError() == ERROR_HANDLE_EOF;
        if (n == 0)
            break;
        got += n;
    }
    return true;
}

static bool write_at(HANDLE h, const unsigned char* p, std::size_t size,
                     std::uint64_t offset)
{
    for (std::size_t done = 0; done < size;) {
        OVERLAPPED at = at_offset(offset + done);
        DWORD n = 0;
        if (WriteFile(h, p + done, call_size(size - done), &n, &at) == 0 ||
            n == 0)
            return false;
        done += n;
    }
    return true;
}

// A positioned call moves the file position on Windows; these put it back,
// as pread and pwrite leave it.
static bool position(HANDLE h, LARGE_INTEGER& at)
{
    return SetFilePointerEx(h, LARGE_INTEGER{}, &at, FILE_CURRENT) != 0;
}

static bool restore(HANDLE h, bool known, LARGE_INTEGER at)
{
    return !known || SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

bool os_read_at(os_file f, void* buf, std::size_t size, std::uint64_t offset,
                std::size_t& got)
{
    HANDLE h = handle_of(f);
    LARGE_INTEGER at{};
    bool known = position(h, at);
    bool ok = read_at(h, static_cast<unsigned char*>(buf), size, offset, got);
    return restore(h, known, at) && ok;
}

bool os_write(os_file f, const void* buf, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0) {
        DWORD n = 0;
        if (WriteFile(handle_of(f), p, call_size(size), &n, nullptr) == 0 ||
            n == 0)
            return false;
        p += n;
        size -= n;
    }
    return true;
}

bool os_write_at(os_file f, const void* buf, std::size_t size,
                 std::uint64_t offset)
{
    HANDLE h = handle_of(f);
    LARGE_INTEGER at{};
    bool known = position(h, at);
    bool ok = write_at(h, static_cast<const unsigned char*>(buf), size, offset);
    return restore(h, known, at) && ok;
}

bool os_sync(os_file f)
{
    HANDLE h = handle_of(f);
    // Flushing a pipe waits for its reader; fsync refuses a pipe at once.
    if (GetFileType(h) == FILE_TYPE_PIPE) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    return FlushFileBuffers(h) != 0;
}

// The lock is mandatory on Windows: while one run holds it, another's reads
// and writes of the file fail instead of waiting.
bool os_lock(os_file f)
{
    OVERLAPPED from_start{};
    return LockFileEx(handle_of(f), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
                      MAXDWORD, &from_start) != 0;
}

bool os_set_mode(os_file /*f*/, std::uint32_t /*mode*/)
{
    return true;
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

bool os_rename(const char* from, const char* to, bool replace, bool& exists)
{
    exists = false;
    static wchar_t wide_from[WIDE_PATH_SIZE];
    static wchar_t wide_to[WIDE_PATH_SIZE];
    if (!widen(from, wide_from) || !widen(to, wide_to))
        return false;
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (replace)
        flags |= MOVEFILE_REPLACE_EXISTING;
    if (MoveFileExW(wide_from, wide_to, flags) != 0)
        return true;
    DWORD error = GetLastError();
    if (!replace) {
        exists = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
        return false;
    }
    return error == ERROR_ACCESS_DENIED && rename_over_open(wide_from, wide_to);
}

bool os_remove(const char* path)
{
    wchar_t wide[WIDE_PATH_SIZE];
    if (!widen(path, wide))
        return false;
    return DeleteFileW(wide) != 0 || is_missing(GetLastError());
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

// Passes on the entry `name` if the ANSI code page can spell it; one it
// cannot could never be named on the command line.
static void visit_entry(const wchar_t* name,
                        void (*visit)(const char* name, void* ctx), void* ctx)
{
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0)
        return;
    char narrow[OS_PATH_SIZE];
    BOOL lossy = FALSE;
    bool utf8 = GetACP() == CP_UTF8;  // which takes no flags
    int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, name,
                                -1, narrow, sizeof narrow, nullptr,
                                utf8 ? nullptr : &lossy);
    if (n > 0 && lossy == FALSE)
        visit(narrow, ctx);
}

bool os_list_dir(const char* dir, void (*visit)(const char* name, void* ctx),
                 void* ctx)
{
    wchar_t pattern[WIDE_PATH_SIZE];
    if (!widen(dir, pattern, WIDE_PATH_SIZE - 2))
        return false;
    std::size_t len = std::wcslen(pattern);
    bool ends_in_separator =
        len > 0 && (pattern[len - 1] == L'\\' || pattern[len - 1] == L'/');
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

bool os_is_separator(char c)
{
    return c == '/' || c == '\\';
}

unsigned long os_process_id()
{
    return GetCurrentProcessId();
}

static wchar_t temp_path[WIDE_PATH_SIZE];
static volatile LONG temp_set = 0;
static volatile LONG event_pending = 0;
static SRWLOCK hold_lock = SRWLOCK_INIT;
static int hold_depth = 0;

// Ends the run as the system ends it on Ctrl-C, which Wine does not.
[[noreturn]] static void end_by_event()
{
    if (temp_set != 0)
        (void)DeleteFileW(temp_path);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Runs on a thread of its own. While the main thread holds events it waits
// for their release, so that a commit is never cut in two.
static BOOL WINAPI on_console_event(DWORD /*event*/)
{
    InterlockedExchange(&event_pending, 1);
    AcquireSRWLockExclusive(&hold_lock);
    end_by_event();
}

static bool usable(HANDLE h)
{
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return false;
    SetLastError(NO_ERROR);
    return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Points the C stream of descriptor `fd` at it. The msvcrt of Windows
// keeps each standard stream on its descriptor; Wine's leaves one whose
// handle was missing on none, and printing to it then fails.
static void attach_stream(int fd)
{
#ifndef _UCRT
    FILE* const streams[] = {stdin, stdout, stderr};
    if (_fileno(streams[fd]) < 0)
        streams[fd]->_file = fd;
#endif
}

// The C runtime's descriptor and stream go to the null device too, so that
// printing to a missing stream succeeds, as it does on POSIX.
static void open_standard_streams()
{
    static const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        if (usable(GetStdHandle(ids[i])))
            continue;
        HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE || SetStdHandle(ids[i], nul) == 0)
            ExitProcess(255);
        // The descriptor keeps the handle for the whole run.
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(nul),
                                 i == 0 ? _O_RDONLY : _O_WRONLY);
        if (fd >= 0 && fd != i)
            (void)_dup2(fd, i);
        attach_stream(i);
    }
}

void os_start()
{
    open_standard_streams();
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void os_set_temp(const char* path)
{
    temp_set = 0;
    if (path != nullptr && widen(path, temp_path))
        temp_set = 1;
}

void os_hold_signals()
{
    if (hold_depth++ == 0)
        AcquireSRWLockExclusive(&hold_lock);
}

// An event that came while held ends the run here, as a held signal does
// when it is unblocked.
void os_release_signals()
{
    if (--hold_depth != 0)
        return;
    if (event_pending != 0)
        end_by_event();
    ReleaseSRWLockExclusive(&hold_lock);
}
