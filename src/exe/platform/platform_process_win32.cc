// rand_s is declared only on request, by a name the C runtime reserves.
#define _CRT_RAND_S  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "common/fail.h"
#include "exe/platform/platform_process.h"

// The C runtime's rand_s draws on the system's own random source, with no
// DLL beyond the runtime's.
bool os_random(void* buf, std::size_t size)
{
    auto* p = static_cast<unsigned char*>(buf);
    for (std::size_t done = 0; done < size;) {
        unsigned int r = 0;
        if (rand_s(&r) != 0)
            return false;
        std::size_t n = size - done < sizeof r ? size - done : sizeof r;
        std::memcpy(p + done, &r, n);
        done += n;
    }
    return true;
}

std::uint32_t os_user()
{
    return 0;
}

// Windows has no owner bits to trust or not: an ACL decides.
bool os_trusted_owner(std::uint32_t /*owner*/)
{
    return true;
}

static void (*volatile end_cleanup)() = nullptr;
static volatile LONG event_pending = 0;
static SRWLOCK hold_lock = SRWLOCK_INIT;
static int hold_depth = 0;

// Ends the run as the system ends it on Ctrl-C, which Wine does not.
[[noreturn]] static void end_by_event()
{
    if (end_cleanup != nullptr)
        end_cleanup();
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

// At most 32,767 UTF-16 units make a command line; each takes at most 3
// bytes of UTF-8 (a surrogate pair 4), and each argument a NUL.
static std::array<char, std::size_t{4} * 32768> argument_text;
static std::array<char*, 32768 + 1> argument_list;

char** os_utf8_arguments(int& argc, wchar_t** argv)
{
    std::size_t used = 0;
    int n = 0;
    for (; n < argc && n + 1 < static_cast<int>(argument_list.size()); ++n) {
        char* out = argument_text.data() + used;
        int len = WideCharToMultiByte(
            CP_UTF8, 0, argv[n], -1, out,
            static_cast<int>(argument_text.size() - used), nullptr, nullptr);
        if (len <= 0)
            break;
        argument_list[n] = out;
        used += static_cast<std::size_t>(len);
    }
    argument_list[n] = nullptr;
    argc = n;
    return argument_list.data();
}

// A console shows UTF-16 as the characters it holds; anything else gets the
// UTF-8 bytes. Whatever the stream holds goes first, to keep the order.
static void write_console_or_bytes(std::FILE* stream, const char* text,
                                   std::size_t size)
{
    static std::array<wchar_t, 16384> wide;
    HANDLE h =
        GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (size < wide.size() && GetConsoleMode(h, &mode) != 0 &&
        std::fflush(stream) == 0) {
        int n = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size),
                                    wide.data(), static_cast<int>(wide.size()));
        DWORD written = 0;
        if (n > 0 &&
            WriteConsoleW(h, wide.data(), static_cast<DWORD>(n), &written,
                          nullptr) != 0 &&
            written == static_cast<DWORD>(n))
            return;
    }
    (void)std::fwrite(text, 1, size, stream);
}

void os_start()
{
    open_standard_streams();
    write_message = write_console_or_bytes;
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void os_on_end(void (*cleanup)())
{
    end_cleanup = cleanup;
}

void os_sleep(unsigned ms)
{
    Sleep(ms);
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
