// Runs of the program with the fault library loaded (tests/fault/), for the
// end-to-end tests that break into a run at one chosen call.
#ifndef QUILLORN_TESTS_E2E_FAULT_H
#define QUILLORN_TESTS_E2E_FAULT_H

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "e2e.h"

#ifdef FAULT_INJECT_LIB
/// A run with the fault library, each QUILLORN_FAULT_ variable given as
/// NAME=VALUE ("CALL=fsync"). A run held up and never let go ends within a
/// minute, so no test waits for it for ever.
inline run_setup with_fault(const std::vector<std::string>& vars)
{
    run_setup setup;
    setup.in_child = [vars] {
        ::alarm(60);
        if (::setenv("LD_PRELOAD", FAULT_INJECT_LIB, 1) != 0)
            ::_exit(98);
        for (const std::string& var : vars) {
            std::size_t eq = var.find('=');
            std::string name = "QUILLORN_FAULT_" + var.substr(0, eq);
            if (::setenv(name.c_str(), var.substr(eq + 1).c_str(), 1) != 0)
                ::_exit(98);
        }
    };
    return setup;
}

/// A run held up `ms` milliseconds at the `at`th call of `call`, which
/// makes the file `note` as it begins to wait.
inline run_setup delayed(const char* call, long at, int ms,
                         const std::string& note)
{
    return with_fault({std::string("CALL=") + call, "AT=" + std::to_string(at),
                       "DELAY=" + std::to_string(ms), "DELAY_NOTE=" + note});
}

/// A run held up at the `at`th call of `call` until the file "go" appears
/// in `side`; it makes "held" there as it begins to wait.
inline run_setup held_at(const char* call, long at, const scratch& side)
{
    return with_fault({std::string("CALL=") + call, "AT=" + std::to_string(at),
                       "DELAY=20000", "DELAY_NOTE=" + side.path("held"),
                       "RELEASE=" + side.path("go")});
}
#endif

/// Waits, five seconds at most, for the file at `path`.
inline bool wait_for(const std::string& path)
{
    for (int tries = 0; tries < 500; ++tries) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        ::usleep(10000);
    }
    return false;
}

#endif
