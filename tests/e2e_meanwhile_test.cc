// What others do to a file while a run is writing it, the run held up at
// one call by the fault library's delay while the test acts, and the
// faults of a device that the run writes as a stream.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "e2e_texts.h"
#include "game_fixture.h"

// Starts a run of `args` while `name` is locked, and lets the lock go once
// the run waits for it and `meanwhile` has changed the folder.
static run_result run_held_by_a_lock(const scratch& folder,
                                     const std::vector<std::string>& args,
                                     const std::string& name,
                                     const std::function<void()>& meanwhile)
{
    int holder = ::open(folder.path(name).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(holder, 0);
    EXPECT_EQ(::flock(holder, LOCK_EX), 0);
    background_run run;
    start_quillorn(run, folder, args);
    bool waits = wait_until_open(run.pid, folder.path(name));
    meanwhile();
    ::close(holder);
    EXPECT_TRUE(waits) << "the run never waited for the lock";
    run_result r = finish(run);
    const std::string waited =
        std::string("WARNING: Waiting for another run to finish with ")
            .append(name)
            .append("\n");
    if (r.err.rfind(waited, 0) == 0)
        r.err.erase(0, waited.size());
    return r;
}

// A run that waits for the lock of its file and then finds its name given
// to the game file refuses it, as it would have at once.
TEST(Meanwhile, GameFileLinkedInWhileTheRunWaits)
{
    SKIP_IF_LAUNCHED("POSIX locks and hard links");
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("T.FRB", "old");
    run_result r = run_held_by_a_lock(folder, {"-rb", "t"}, "T.FRB", [&] {
        // The name goes to the game file in one step.
        ASSERT_EQ(::link(folder.path("doom.exe").c_str(),
                         folder.path(".swap").c_str()),
                  0);
        ASSERT_EQ(::rename(folder.path(".swap").c_str(),
                           folder.path("T.FRB").c_str()),
                  0);
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, is_game_file("T.FRB"));
    EXPECT_EQ(folder.read("doom.exe"), fixture_game_file());
}

// A run that waits for the lock of a file with other names in its folder
// and then finds its name given to another file, as an editor's save
// does, writes that file: the old one keeps its bytes under the others.
TEST(Meanwhile, SavedOverWhileTheRunWaits)
{
    SKIP_IF_LAUNCHED("POSIX locks and hard links");
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("T.FRT", OLD_TEXT);
    folder.write("NEW", "saved\r\n");
    for (const char* name : {"L", "M"})
        ASSERT_EQ(
            ::link(folder.path("T.FRT").c_str(), folder.path(name).c_str()), 0);
    run_result r = run_held_by_a_lock(folder, {"-rt", "t"}, "T.FRT", [&] {
        ASSERT_EQ(
            ::rename(folder.path("NEW").c_str(), folder.path("T.FRT").c_str()),
            0);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(folder.read("T.FRT") ==
                run_in_folder({}, {"-rt", "t"}).tree.at("T.FRT"))
        << "the saved file was not written";
    EXPECT_EQ(folder.read("L"), OLD_TEXT);
    EXPECT_EQ(folder.read("M"), OLD_TEXT);
}

#ifdef FAULT_INJECT_LIB

namespace {

// A bind mount, taken away at the end of its scope.
struct bind_mount {
    std::string at;
    bool made = false;
    explicit bind_mount(const std::string& path) : at(path)
    {
        made =
            ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~bind_mount()
    {
        if (made)
            (void)::umount2(at.c_str(), MNT_DETACH);
    }
    bind_mount(const bind_mount&) = delete;
    bind_mount& operator=(const bind_mount&) = delete;
};

}  // namespace

// The `at`th call of `call` waits `ms` milliseconds, and the file `note`
// is made as the wait begins.
static std::string written_alone(const std::vector<std::string>& args,
                                 const file_map& before,
                                 const std::string& name)
{
    scratch alone;
    alone.write("doom.exe", fixture_game_file());
    for (const auto& [file, bytes] : before)
        alone.write(file, bytes);
    (void)run_quillorn(alone, args);
    return alone.read(name);
}

// Opens from the `at`th on fail as if the file could not be opened.
static run_setup opens_refused(long at)
{
    run_setup setup;
    setup.in_child = [at] {
        if (::setenv("LD_PRELOAD", FAULT_INJECT_LIB, 1) != 0 ||
            ::setenv("QUILLORN_FAULT_CALL", "open", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_AT", std::to_string(at).c_str(), 1) != 0 ||
            ::setenv("QUILLORN_FAULT_ERRNO", "13", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_STICKY", "1", 1) != 0)
            ::_exit(98);
    };
    return setup;
}

// Which open takes T.FRT to lock it: the last one that, failing with all
// after it, leaves T.FRT unopened; 0 if none does.
static long open_of_old_file(const std::vector<std::string>& args)
{
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    long found = 0;
    for (long at = 1; at < 100; ++at) {
        folder.write("T.FRT", OLD_TEXT);
        run_result r = run_quillorn(folder, args, opens_refused(at));
        if (r.status == 0)
            break;
        if (r.err == cannot_open("T.FRT"))
            found = at;
    }
    return found;
}

// A file that goes just before the run opens it to lock it is made anew.
TEST(Meanwhile, RemovedBeforeItIsLocked)
{
    SKIP_IF_LAUNCHED("the fault library fails the calls of a Linux program");
    const std::vector<std::vector<std::string>> runs = {{"-rt", "t"},
                                                        {"-e", "t", "2", "3"}};
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0]);
        long at = open_of_old_file(args);
        ASSERT_GT(at, 0);
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        folder.write("T.FRT", OLD_TEXT);
        scratch side;
        background_run run;
        start_quillorn(run, folder, args,
                       delayed("open", at, 1000, side.path("note")));
        ASSERT_TRUE(wait_for(side.path("note")));
        ASSERT_EQ(::unlink(folder.path("T.FRT").c_str()), 0);
        run_result r = finish(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(folder.read("T.FRT"), written_alone(args, {}, "T.FRT"));
        EXPECT_EQ(folder.files().size(), 2U) << "a file left beside it";
    }
}

// The exchange leaves the old bytes under the temporary name, which goes
// last; a file put under that name meanwhile is not the run's to remove.
TEST(Meanwhile, FilePutUnderTheOldBytesNameIsKept)
{
    SKIP_IF_LAUNCHED("the fault library fails the calls of a Linux program");
    scratch folder;
    fill(folder, {{"doom.exe", fixture_game_file()},
                  {"T.FRT", OLD_TEXT},
                  {"V", "victim\r\n"}});
    scratch side;
    background_run run;
    // After the exchange the name is looked at for the old file, then once
    // more just before it is removed.
    start_quillorn(run, folder, {"-rt", "t"},
                   with_fault({"CALL=fstat", "AT=2", "FILE=\\.tmp$",
                               "COMMIT=renameat2:^T\\.FRT$", "PHASE=after",
                               "DELAY=20000", "DELAY_NOTE=" + side.path("held"),
                               "RELEASE=" + side.path("go")}));
    ASSERT_TRUE(wait_for(side.path("held"))) << "the run was never held up";
    std::string old_name;
    for (const auto& [name, bytes] : folder.files())
        if (name.size() > 4 && name.ends_with(".tmp"))
            old_name = name;
    ASSERT_NE(old_name, "") << "no old bytes under a temporary name";
    ASSERT_EQ(::rename(folder.path("V").c_str(), folder.path(old_name).c_str()),
              0);
    side.write("go", "");
    run_result r = finish(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(folder.read("T.FRT"), written_alone({"-rt", "t"}, {}, "T.FRT"));
    EXPECT_EQ(folder.read(old_name), "victim\r\n");
    EXPECT_EQ(folder.files().size(), 3U);
}

// No rename can replace a name that is mounted over, so a file that gets a
// mount while its new bytes are flushed is written in place after all.
TEST(Meanwhile, MountedOverItsNameBeforeTheCommit)
{
    SKIP_IF_LAUNCHED("a bind mount and the fault library are Linux's");
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::vector<std::vector<std::string>> runs = {{"-rt", "t"},
                                                        {"-e", "t", "2", "3"}};
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args[0]);
        const std::string want =
            written_alone(args, {{"T.FRT", OLD_TEXT}}, "T.FRT");
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        folder.write("T.FRT", OLD_TEXT);
        struct stat was {};
        ASSERT_EQ(::stat(folder.path("T.FRT").c_str(), &was), 0);
        scratch side;
        // The first flush is the new bytes': the mount comes meanwhile.
        background_run run;
        start_quillorn(run, folder, args,
                       delayed("fsync", 1, 1000, side.path("note")));
        ASSERT_TRUE(wait_for(side.path("note")));
        bind_mount mounted(folder.path("T.FRT"));
        run_result r = finish(run);
        if (!mounted.made)
            GTEST_SKIP() << "cannot mount here";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        struct stat now {};
        ASSERT_EQ(::stat(folder.path("T.FRT").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << "not written in place";
        EXPECT_EQ(folder.read("T.FRT"), want);
        EXPECT_EQ(folder.files().size(), 2U) << "a file left beside it";
    }
}

// Another program that cuts the file short while the run copies its old
// bytes, the lock notwithstanding, fails the append: what it would add
// the run no longer holds.
TEST(Meanwhile, CutShortWhileItsBytesAreCopied)
{
    SKIP_IF_LAUNCHED("the fault library fails the calls of a Linux program");
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("T.FRT", OLD_TEXT);
    scratch side;
    // The new file takes the old one's mode before the old bytes come.
    background_run run;
    start_quillorn(run, folder, {"-e", "t", "2", "3"},
                   delayed("fchmod", 1, 1000, side.path("note")));
    ASSERT_TRUE(wait_for(side.path("note")));
    ASSERT_EQ(::truncate(folder.path("T.FRT").c_str(), 0), 0);
    run_result r = finish(run);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: file_open(): Cannot read T.FRT!\n");
    EXPECT_EQ(folder.read("T.FRT"), "");
    EXPECT_EQ(folder.files().size(), 2U) << "a file left beside it";
}

// A new file that cannot take the old one's mode cannot be it, so the old
// one is written in place; if the new one cannot go first, the run stops
// there, with the old file as it was, and names the file it leaves.
TEST(Replacing, NewFileThatCannotGo)
{
    SKIP_IF_LAUNCHED("the fault library fails the calls of a Linux program");
    run_setup faults;
    faults.in_child = [] {
        if (::setenv("LD_PRELOAD", FAULT_INJECT_LIB, 1) != 0 ||
            ::setenv("QUILLORN_FAULT_CALL", "fchmod", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_AT", "1", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_ERRNO", "1", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_ALWAYS", "unlink:5", 1) != 0)
            ::_exit(98);
    };
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("T.FRT", OLD_TEXT);
    run_result r = run_quillorn(folder, {"-rt", "t"}, faults);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    static const std::regex left("WARNING: Cannot remove (T\\.FRT-[0-9a-z]{12}"
                                 "\\.tmp)!\n");
    std::smatch stray;
    ASSERT_TRUE(std::regex_search(r.err, stray, left)) << r.err;
    EXPECT_EQ(stray.prefix().str(), "");
    EXPECT_EQ(stray.suffix().str(), cannot_open("T.FRT"));
    EXPECT_EQ(folder.read("T.FRT"), OLD_TEXT);
    EXPECT_TRUE(folder.exists(stray[1].str()));
    EXPECT_FALSE(folder.exists(journal_name(folder.path("T.FRT"))));
}

// A new file that the system will not give the old one's mode, since this
// user may not or since the file system keeps none, cannot be it either:
// the old one is written in place, and nothing is left beside it.
TEST(Replacing, NewFileRefusedTheOldMode)
{
    SKIP_IF_LAUNCHED("the fault library fails the calls of a Linux program");
    const std::string want =
        written_alone({"-rt", "t"}, {{"T.FRT", OLD_TEXT}}, "T.FRT");
    // EPERM, EOPNOTSUPP.
    for (const char* error : {"ERRNO=1", "ERRNO=95"}) {
        SCOPED_TRACE(error);
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        folder.write("T.FRT", OLD_TEXT);
        struct stat was {};
        ASSERT_EQ(::stat(folder.path("T.FRT").c_str(), &was), 0);
        run_result r = run_quillorn(folder, {"-rt", "t"},
                                    with_fault({"CALL=fchmod", "AT=1", error}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, retrieved("T.FRT"));
        EXPECT_EQ(r.err, "");
        struct stat now {};
        ASSERT_EQ(::stat(folder.path("T.FRT").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << "not written in place";
        EXPECT_EQ(folder.read("T.FRT"), want);
        EXPECT_EQ(folder.files().size(), 2U) << "a file left beside it";
    }
}

// A device is written as it is, and a failed close of it may have lost
// what was written: never a success.
TEST(Stream, FailedCloseIsReported)
{
    SKIP_IF_LAUNCHED("the fault library fails the calls of a Linux program");
    run_setup closes_fail;
    closes_fail.prepare = [](const scratch& folder) {
        if (::symlink("/dev/null", folder.path("T.FRT").c_str()) != 0)
            throw std::runtime_error("cannot link T.FRT");
    };
    closes_fail.in_child = [] {
        if (::setenv("LD_PRELOAD", FAULT_INJECT_LIB, 1) != 0 ||
            ::setenv("QUILLORN_FAULT_CALL", "close", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_AT", "1", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_STICKY", "1", 1) != 0)
            ::_exit(98);
    };
    const std::string err = "Error: write_text_file(): Cannot close T.FRT!\n";
    const e2e_case rows[] = {
        {"rewritten", {"-rt", "t"}, {}, 255, "", err, {}},
        {"added to", {"-e", "t", "0", "5"}, {}, 255, "", err, {}},
    };
    for (const e2e_case& row : rows)
        check_case(row, closes_fail);
}

#endif
