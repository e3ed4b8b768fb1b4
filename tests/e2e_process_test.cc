// What a run takes over from the process that starts it: standard streams
// that are closed, signals that are ignored or of the real-time kind, and
// the user it runs as, who may trust a folder of its own.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "e2e_texts.h"

// A closed standard stream is opened on /dev/null before anything else, so
// that no file the run opens takes its place; where that cannot be done,
// the run ends at once. Where none is closed, /dev/null is not needed.
TEST(StandardStreams, ClosedOneThatCannotBeFilledEndsTheRun)
{
    SKIP_IF_LAUNCHED("a mount namespace of Linux");
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to hide /dev";
    for (int fd : {0, 1, 2, -1}) {
        SCOPED_TRACE(fd < 0 ? "none closed"
                            : "descriptor " + std::to_string(fd) + " closed");
        run_setup setup;
        setup.in_child = [fd] {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) !=
                    0 ||
                ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
                ::_exit(97);
            if (fd >= 0)
                ::close(fd);
        };
        outcome run = run_in_folder({}, {"-rb", "u"}, setup);
        if (run.result.status == 97)
            GTEST_SKIP() << "no mount namespace here";
        if (fd < 0) {
            EXPECT_EQ(run.result.status, 0) << run.result.err;
            EXPECT_EQ(run.result.out, retrieved("U.FRB"));
            continue;
        }
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(same_tree(run.tree, tree_before({})));
    }
}

#ifdef FAULT_INJECT_LIB
namespace {

// Starts a rewrite of T.FRT that waits in the flush of its temporary file,
// sends `sig` meanwhile, and returns how the run ended.
run_result signalled_rewrite(const scratch& folder, int sig,
                             void (*before)() = nullptr)
{
    fill(folder, {{"T.FRT", OLD_TEXT}});
    scratch side;
    const std::string note = side.path("delayed");
    run_setup setup = delayed("fsync", 1, 1500, note);
    if (before != nullptr) {
        auto faults = setup.in_child;
        setup.in_child = [faults, before] {
            faults();
            before();
        };
    }
    background_run run;
    start_quillorn(run, folder, {"-rt", "t"}, setup);
    if (!wait_for(note))
        return {};
    ::kill(run.pid, sig);
    return finish(run);
}

}  // namespace

// A signal that the caller ignores (nohup) stays ignored: the run goes on.
TEST(Signals, IgnoredOneStaysIgnored)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    scratch folder;
    run_result r = signalled_rewrite(folder, SIGHUP,
                                     [] { (void)::signal(SIGHUP, SIG_IGN); });
    EXPECT_EQ(r.status, 0) << "signal " << r.signal;
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(folder.read("T.FRT"),
              run_in_folder({}, {"-rt", "t"}).tree["T.FRT"]);
    EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
}

// A real-time signal ends the run as any other does: its temporary file
// goes first.
TEST(Signals, RealTimeOneRemovesTheTemporaryFile)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    for (int sig : {SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        scratch folder;
        run_result r = signalled_rewrite(folder, sig);
        EXPECT_EQ(r.signal, sig) << "status " << r.status;
        EXPECT_TRUE(same_tree(folder_tree(folder.dir),
                              tree_before({{"T.FRT", OLD_TEXT}})));
    }
}
#endif

// A user may trust a folder of its own that no one else may write: there
// a file of theirs with a second name is written in place, and both names
// get the new bytes.
TEST(OwnFolder, LinkedFileIsWrittenInPlaceForItsUser)
{
    SKIP_IF_LAUNCHED("POSIX owners");
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    constexpr uid_t user = 61234;
    // The program may sit in a folder closed to other users.
    scratch bin;
    ASSERT_EQ(::chmod(bin.dir.c_str(), 0755), 0);
    const char* named = std::getenv("QUILLORN_PROGRAM");
    std::filesystem::copy_file(
        named != nullptr && *named != '\0' ? named : QUILLORN_BIN,
        bin.path("quillorn"));
    const std::string program = bin.path("quillorn");
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}});
    ASSERT_EQ(::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()),
              0);
    for (const char* name : {"", "T.FRT", "doom.exe"}) {
        ASSERT_EQ(::chown(folder.path(name).c_str(), user, user), 0);
    }
    run_setup setup;
    setup.in_child = [program] {
        if (::setenv("QUILLORN_PROGRAM", program.c_str(), 1) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 ||
            ::setuid(user) != 0)
            ::_exit(99);
    };
    run_result r = run_quillorn(folder, {"-rt", "t"}, setup);
    const std::string made = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(folder.read("T.FRT"), made);
    EXPECT_EQ(folder.read("L"), made);
}

// Root trusts no folder of another user's, who could have made the second
// name there: a linked file in it is replaced, and a warning says so.
TEST(OwnFolder, AnotherUsersFolderIsNotTrusted)
{
    SKIP_IF_LAUNCHED("POSIX owners");
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the folder to another user";
    constexpr uid_t user = 61234;
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}});
    ASSERT_EQ(::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()),
              0);
    ASSERT_EQ(::chown(folder.dir.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
    run_result r = run_quillorn(folder, {"-rt", "t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err,
              "WARNING: T.FRT had other links, which keep its old bytes\n");
    EXPECT_EQ(folder.read("T.FRT"),
              run_in_folder({}, {"-rt", "t"}).tree["T.FRT"]);
    EXPECT_EQ(folder.read("L"), OLD_TEXT);
}
