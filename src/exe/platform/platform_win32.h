// What the Windows files of the platform layer share. Paths arrive in UTF-8,
// as the command line is read, and are widened for the W calls.
#ifndef QUILLORN_EXE_PLATFORM_WIN32_H
#define QUILLORN_EXE_PLATFORM_WIN32_H

#include <windows.h>

#include <bit>

#include "exe/platform/platform_files.h"
#include "exe/platform/platform_names.h"

// Room for a path made absolute, in the \\?\ form.
inline constexpr int WIDE_PATH_SIZE = 2 * OS_PATH_SIZE;
// Every file is opened shared for reading, writing and deleting, so that one
// this run or another holds open can still be renamed over.
inline constexpr DWORD SHARE_ALL =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE handle_of(os_file f)
{
    return std::bit_cast<HANDLE>(f);
}

/// `path` made absolute, behind `drive` ("\\?\" or "\??\"), or for a share
/// behind the same with "UNC\".
bool prefixed_full_path(const wchar_t* path, const wchar_t* drive, wchar_t* out,
                        int size);

/// Widens `path`; a long one becomes absolute in the \\?\ form, which the
/// system does not cut at MAX_PATH.
bool widen(const char* path, wchar_t* out, int size = WIDE_PATH_SIZE);

/// True if the error says that the name leads nowhere.
bool is_missing(DWORD error);

/// The reparse point that the open file `h` is, into `tag`: 0 for none.
bool reparse_tag(HANDLE h, DWORD& tag);

/// Opens the file `path`, already widened, for os_open_at(): a link or
/// another name surrogate at its end is refused, never followed.
bool win32_open(const wchar_t* path, os_access access, os_file& f);

#endif
