/*
 * Termination signals run a cleanup and then end the process by their default action, and they can
 * be held back for a while. os_start() has to come first: it fills held_mask, which the hold and
 * release calls block and unblock, and installs the handler that calls what os_on_end() stored.
 * Random bytes, the owner check and sleeping share none of that state.
 */
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "exe/platform/platform_process.h"

bool os_random(void* buf, std::size_t size)
{
    // getentropy() gives at most 256 bytes a call.
    auto* p = static_cast<unsigned char*>(buf);
    // A request for 600 bytes takes three calls: 256, 256 and 88.
    for (std::size_t done = 0; done < size;) {
        std::size_t n = size - done < 256 ? size - done : 256;
        if (::getentropy(p + done, n) != 0)
            return false;
        done += n;
    }
    return true;
}

std::uint32_t os_user()
{
    return static_cast<std::uint32_t>(::geteuid());
}

bool os_trusted_owner(std::uint32_t owner)
{
    return owner == os_user() || owner == 0;
}

// Every signal whose default ends the run and that can be caught, but those
// that tell of a fault in the program itself.
static const int TERMINATION_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
    SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
};

static void (*volatile end_cleanup)() = nullptr;
static int hold_depth = 0;
static sigset_t held_mask;

// The signal is blocked while its handler runs, so the raised one stays pending until the return
// and then ends the run with that signal as its status.
static void on_termination(int sig)
{
    if (end_cleanup != nullptr)
        end_cleanup();
    (void)::signal(sig, SIG_DFL);
    (void)::raise(sig);
}

static void open_standard_streams()
{
    // open() returns the lowest free descriptor, so going upwards makes it equal `fd`; any other
    // result is a failure.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
            ::open("/dev/null", O_RDWR) != fd)
            ::_exit(255);
}

static void catch_signal(int sig)
{
    sigaddset(&held_mask, sig);
    struct sigaction old {};
    // A signal the caller chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction act {};
    act.sa_handler = on_termination;
    sigemptyset(&act.sa_mask);
    (void)::sigaction(sig, &act, nullptr);
}

void os_start()
{
    open_standard_streams();
    (void)::signal(SIGPIPE, SIG_IGN);
    (void)::signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&held_mask);
    for (int sig : TERMINATION_SIGNALS)
        catch_signal(sig);
#ifdef SIGRTMIN
    // SIGRTMIN may be a run-time value, which a constant table cannot hold.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        catch_signal(sig);
#endif
}

void os_on_end(void (*cleanup)())
{
    end_cleanup = cleanup;
}

void os_sleep(unsigned ms)
{
    struct timespec left {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000
    };
    // An interrupted sleep leaves the remaining time in `left`, so the wait resumes instead of
    // starting over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void os_hold_signals()
{
    if (hold_depth++ == 0)
        (void)::sigprocmask(SIG_BLOCK, &held_mask, nullptr);
}

void os_release_signals()
{
    // Only the outermost release unblocks; a pending signal can end the run inside this call.
    if (--hold_depth == 0)
        (void)::sigprocmask(SIG_UNBLOCK, &held_mask, nullptr);
}
