// The process and its signals on the system the program runs on, one file
// per system behind this header (platform_process_posix.cc,
// platform_process_win32.cc).
#ifndef QUILLORN_EXE_PLATFORM_PROCESS_H
#define QUILLORN_EXE_PLATFORM_PROCESS_H

#include <cstddef>
#include <cstdint>

/// Fills `buf` with bytes from the system's random source.
bool os_random(void* buf, std::size_t size);

/// The user the run acts as (POSIX: its effective user; Windows: 0).
std::uint32_t os_user();

/// Whether files and folders of `owner` are the user's own to trust: the
/// user running, or the system's administrator. (Windows: always.)
bool os_trusted_owner(std::uint32_t owner);

/// Sets up the process before any file is opened: closed standard streams
/// are opened on the null device, so no file of the run takes their place;
/// a full file or a closed pipe fails the call instead of ending the run;
/// messages reach a console as the characters they hold.
void os_start();

#ifdef _WIN32
/// The command line in UTF-8, as names are carried inside the program, from
/// the UTF-16 one, which holds every name as typed. Valid for the run.
char** os_utf8_arguments(int& argc, wchar_t** argv);
#endif

/// Names the function that a signal ending the run calls first, from the
/// signal handler (Windows: from the thread of the console event): it may
/// only remove files. Call it with signals held.
void os_on_end(void (*cleanup)());

/// Waits about `ms` milliseconds.
void os_sleep(unsigned ms);

/// Holds termination signals until os_release_signals(), which delivers any
/// that arrived meanwhile. Calls nest.
void os_hold_signals();
void os_release_signals();

/// Holds termination signals for its lifetime.
struct signal_hold {
    signal_hold()
    {
        os_hold_signals();
    }
    ~signal_hold()
    {
        os_release_signals();
    }
    signal_hold(const signal_hold&) = delete;
    signal_hold& operator=(const signal_hold&) = delete;
};

#endif
