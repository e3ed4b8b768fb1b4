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
