#include "common/fail.h"

#include <array>
#include <cstdarg>
#include <cstdio>

static void write_bytes(std::FILE* stream, const char* text, std::size_t size)
{
    (void)std::fwrite(text, 1, size, stream);
}

void (*write_message)(std::FILE*, const char*, std::size_t) = write_bytes;

// A message is formatted whole, so that it reaches the stream in one piece.
// One too long for the buffer, which no message with two names of a slot
// is, goes to the stream as bytes.
static void print(std::FILE* stream, const char* format, va_list args)
{
    static std::array<char, 16384> text;
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(text.data(), text.size(), format, args);
    if (n >= 0 && static_cast<std::size_t>(n) < text.size())
        write_message(stream, text.data(), static_cast<std::size_t>(n));
    else
        (void)std::vfprintf(stream, format, again);
    va_end(again);
}

static bool holding = false;
static std::array<char, 16384> held;
static int held_size = -1;

void hold_failure()
{
    holding = true;
    held_size = -1;
}

void print_failure()
{
    if (held_size > 0)
        write_message(stderr, held.data(), static_cast<std::size_t>(held_size));
    held_size = -1;
}

void end_run(int status)
{
    throw run_end{status};
}

void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    held_size = std::vsnprintf(held.data(), held.size(), format, args);
    // Only a message that names an operand is too long to hold, and the
    // operands are checked before anything is written that would be undone:
    // it goes out whole at once.
    if (!holding || held_size >= static_cast<int>(held.size())) {
        held_size = -1;
        print(stderr, format, again);
    }
    va_end(again);
    va_end(args);
    end_run(EXIT_FAILED);
}

void warn(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print(stderr, format, args);
    va_end(args);
}

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    print(stdout, format, args);
    va_end(args);
}
