#include "common/fail.h"

#include <cstdarg>
#include <cstdio>

void end_run(int status)
{
    throw run_end{status};
}

void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    (void)std::vfprintf(stderr, format, args);
    va_end(args);
    end_run(EXIT_FAILED);
}

void warn(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    (void)std::vfprintf(stderr, format, args);
    va_end(args);
}
