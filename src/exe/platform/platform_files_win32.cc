// Handles are binary: the program writes its own CR LF where a file needs
// them.
#include <cstdio>
#include <utility>

#include "exe/platform/platform_files.h"
#include "exe/platform/platform_win32.h"

// At most this much per ReadFile or WriteFile, whose counts are 32 bits.
static constexpr std::size_t MAX_CALL = DWORD{1} << 30;

static HANDLE open_wide(const wchar_t* path, os_access access, DWORD extra)
{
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
    if (access == os_access::write || access == os_access::write_stream)
        rights = GENERIC_WRITE;
    // A new file takes its ACL from the folder.
    if (access == os_access::create_new || access == os_access::create_private)
        how = CREATE_NEW;
    return CreateFileW(path, rights, SHARE_ALL, nullptr, how, flags | extra,
                       nullptr);
}

bool reparse_tag(HANDLE h, DWORD& tag)
{
    tag = 0;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return true;
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info,
                                     sizeof info) == 0)
        return false;
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        tag = info.ReparseTag;
    return true;
}

static bool same_handle_file(HANDLE a, HANDLE b)
{
    os_info one;
    os_info two;
    return os_stat(reinterpret_cast<os_file>(a), one) &&
           os_stat(reinterpret_cast<os_file>(b), two) && os_same_file(one, two);
}

// The name itself is opened, never what a link there leads to. Only a
// reparse point that stands for another name (a link, a junction) is
// refused; any other (a file kept in the cloud, say) is the file itself,
// opened again for the system to serve, and only if it is still the same.
bool win32_open(const wchar_t* path, os_access access, os_file& f)
{
    HANDLE h = open_wide(path, access, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD tag = 0;
    if (!reparse_tag(h, tag) || IsReparseTagNameSurrogate(tag)) {
        (void)CloseHandle(h);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return false;
    }
    if (tag != 0) {
        HANDLE served = open_wide(path, access, 0);
        bool same =
            served != INVALID_HANDLE_VALUE && same_handle_file(h, served);
        (void)CloseHandle(h);
        if (!same) {
            if (served != INVALID_HANDLE_VALUE)
                (void)CloseHandle(served);
            SetLastError(ERROR_CANT_ACCESS_FILE);
            return false;
        }
        h = served;
    }
    f = reinterpret_cast<os_file>(h);
    return true;
}

bool os_close(os_file f)
{
    return CloseHandle(handle_of(f)) != 0;
}

// Owner and mode stay 0: an ACL says who may do what, not owner bits.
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
    info.links = by.nNumberOfLinks;
    return true;
}

void os_file_stamp(os_file f, std::uint64_t& generation, std::uint64_t& born)
{
    generation = 0;
    born = 0;
    BY_HANDLE_FILE_INFORMATION by{};
    if (GetFileInformationByHandle(handle_of(f), &by) != 0)
        born = std::uint64_t{by.ftCreationTime.dwHighDateTime} << 32 |
               by.ftCreationTime.dwLowDateTime;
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
    // A pipe whose other end has gone, however it went, is at its end.
    DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ||
           error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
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

bool os_try_lock(os_file f, bool shared, bool& busy)
{
    OVERLAPPED from_start{};
    DWORD how =
        LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    bool ok =
        LockFileEx(handle_of(f), how, 0, MAXDWORD, MAXDWORD, &from_start) != 0;
    busy = !ok && GetLastError() == ERROR_LOCK_VIOLATION;
    return ok;
}

bool os_lock_shared(os_file f)
{
    OVERLAPPED from_start{};
    return LockFileEx(handle_of(f), 0, 0, MAXDWORD, MAXDWORD, &from_start) != 0;
}

bool os_unlock(os_file f)
{
    OVERLAPPED from_start{};
    return UnlockFileEx(handle_of(f), 0, MAXDWORD, MAXDWORD, &from_start) != 0;
}

bool os_close_keeping(os_file& f)
{
    HANDLE copy = nullptr;
    HANDLE self = GetCurrentProcess();
    if (DuplicateHandle(self, handle_of(f), self, &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0)
        return false;
    bool closed = CloseHandle(handle_of(f)) != 0;
    f = reinterpret_cast<os_file>(copy);
    return closed;
}

bool os_truncate(os_file f, std::uint64_t size)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(handle_of(f), FileEndOfFileInfo, &end,
                                      sizeof end) != 0;
}

// What a user sets on a file, read-only aside: a read-only file is not
// written at all, and its journal or new file must take the new bytes.
static constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// ReplaceFileW would carry the old file's attributes and ACL over, but it
// takes the new file to itself alone, and the run holds that open, locked,
// until it has its name. So the attributes are copied here; the ACL is the
// one the folder gives, as the old file's is unless someone set its own.
bool os_copy_identity(os_file from, os_file to, bool& kept)
{
    kept = false;
    FILE_BASIC_INFO old{};
    if (GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &old,
                                     sizeof old) == 0)
        return false;
    FILE_BASIC_INFO given{};  // times of 0 stay as they are
    given.FileAttributes = old.FileAttributes & KEPT_ATTRIBUTES;
    if (given.FileAttributes == 0)
        given.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    kept = SetFileInformationByHandle(handle_of(to), FileBasicInfo, &given,
                                      sizeof given) != 0;
    return true;
}

// Windows mounts a volume on a folder only, never on a file.
bool os_is_mount_root(os_file /*f*/)
{
    return false;
}
