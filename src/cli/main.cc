#include <cstdio>
#include <cstdlib>

#include "cli/dispatcher.h"
#include "common/fail.h"
#include "exe/platform/platform_process.h"

// Ending a run early throws, and a throw takes a little heap. Taking room
// once now leaves the heap able to give it later, under any memory limit
// that lets the run start at all.
static bool reserve_heap()
{
    void* room = std::malloc(std::size_t{64} * 1024);
    if (room == nullptr)
        return false;
    std::free(room);
    return true;
}

static int start(int argc, char** argv)
{
    os_start();
    if (!reserve_heap()) {
        (void)std::fputs("Error: Not enough memory!\n", stderr);
        return EXIT_FAILED;
    }
    return run(argc, argv);
}

#ifdef _WIN32
// Only the UTF-16 command line holds every name as typed (-municode).
int wmain(int argc, wchar_t** argv)
{
    char** utf8 = os_utf8_arguments(argc, argv);
    return start(argc, utf8);
}
#else
int main(int argc, char** argv)
{
    return start(argc, argv);
}
#endif
