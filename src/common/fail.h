// The one way a run ends early. The routine that meets an error prints its
// message and calls end_run(); the entry routine catches run_end and returns
// its status, so tests and fuzz targets can drive any routine in-process.
#ifndef QUILLORN_COMMON_FAIL_H
#define QUILLORN_COMMON_FAIL_H

#include <cstddef>
#include <cstdio>

inline constexpr int EXIT_FAILED = 255;

struct run_end {
    int status;
};

/// Ends the run with `status`.
[[noreturn]] void end_run(int status);

/// Prints the printf-style message on standard error and ends the run with
/// status 255.
[[noreturn]] void fail(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

/// From now on fail() keeps its message until print_failure(), so that what
/// is undone as the run ends is told before the error that ended it.
void hold_failure();

/// Prints the message that fail() kept, if any.
void print_failure();

/// Prints a message on standard error and lets the run go on.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints a message on standard output.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes the `size` bytes of a message, UTF-8 text, to `stream`. Plain
/// bytes unless the platform layer sets another at start-up (Windows: a
/// console takes UTF-16). A failure shows in ferror(stream).
extern void (*write_message)(std::FILE* stream, const char* text,
                             std::size_t size);

#endif
