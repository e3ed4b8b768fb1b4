// The journal against what others do to it: one swapped in once it was
// looked at, a file swapped in for the one it is to put back, one renamed
// away during its run, files beside journals that no run has business
// with, a file that took a gone file's index, a file written through one
// name and read through another, and a run that fails before its journal
// is whole.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_journal.h"
#include "e2e_safety.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

// Where nothing a run opens has a journal, it neither waits for nor reads
// one: a file that another run holds locked beside its journal, a FIFO
// beside a journal of it, and an 8 GiB sparse journal cost the usage
// screen and a command on other files nothing, and end neither.
TEST(JournalAttack, NoneOfItsBusinessCostsNothing)
{
    SKIP_IF_LAUNCHED("a lock, a FIFO and a sparse file of POSIX");
    enum class beside { locked, fifo, sparse };
    for (beside b : {beside::locked, beside::fifo, beside::sparse})
        for (const args_list& args : {args_list{}, args_list{"-rt", "x"}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(b)) + " " +
                         std::to_string(args.size()));
            scratch folder;
            fill(folder, {});
            const std::string a = folder.path("A");
            if (b == beside::fifo) {
                ASSERT_EQ(::mkfifo(a.c_str(), 0644), 0);
            } else {
                folder.write("A", OLD_TEXT);
            }
            // Under its name and under the one that names the file, so
            // that no way of looking for it could miss it.
            for (const std::string& name :
                 {std::string("A-journal"), journal_name(a)}) {
                const std::string path = folder.path(name);
                folder.write(name, journal_of(a, 5, 0, "whole"));
                if (b == beside::sparse) {
                    ASSERT_EQ(::truncate(path.c_str(), 8LL << 30), 0);
                }
            }
            std::unique_ptr<held_lock> lock;
            if (b == beside::locked)
                lock = std::make_unique<held_lock>(a);
            run_setup limited;
            limited.in_child = [] { ::alarm(5); };
            const auto start = std::chrono::steady_clock::now();
            run_result r = run_quillorn(folder, args, limited);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(r.signal, 0) << "it waited";
            EXPECT_EQ(r.err, "");
            EXPECT_LT(took, std::chrono::seconds(2));
            EXPECT_TRUE(folder.exists(journal_name(a)));
        }
}

#ifdef FAULT_INJECT_LIB
namespace {

// The names in `folder` that are none of `known`: what a run made there.
std::vector<std::string> made_names(const scratch& folder,
                                    const std::vector<std::string>& known)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.dir.c_str());
    if (d == nullptr)
        return names;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." &&
            std::find(known.begin(), known.end(), name) == known.end())
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

}  // namespace

// The same journal opened by its name was what was checked: one swapped in
// for it while the run looks at it, a second name of another file that
// holds a well-formed journal, is never written into the file.
TEST(JournalAttack, SwappedOnceLookedAtIsNeverRolledBack)
{
    SKIP_IF_LAUNCHED("the fault library");
    scratch folder;
    folder.write("doom.exe", HALF_PATCHED);
    const std::string journal = journal_at(folder, "doom.exe");
    folder.write(journal, game_journal(folder));
    // Another file that holds a journal of doom.exe of someone else's
    // choosing.
    scratch elsewhere;
    elsewhere.write("V", journal_of(folder.path("doom.exe"), 580391,
                                    GAME_TABLE_OFFSET, zero_table()));
    const std::string victim = read_file(elsewhere.path("V"));
    scratch side;
    // The third open is the journal's, the two before it the folder's and
    // the game file's.
    background_run run;
    start_quillorn(run, folder, {"-rb", "u"}, held_at("open", 3, side));
    ASSERT_TRUE(wait_for(side.path("held"))) << "the run was never held up";
    ASSERT_EQ(::unlink(folder.path(journal).c_str()), 0);
    ASSERT_EQ(::link(elsewhere.path("V").c_str(), folder.path(journal).c_str()),
              0);
    side.write("go", "");
    run_result r = finish(run);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              left_alone(journal) + refused("read", "doom.exe", journal));
    EXPECT_TRUE(folder.read("doom.exe") == HALF_PATCHED);
    EXPECT_TRUE(read_file(elsewhere.path("V")) == victim);
}

// A patch file opened to be read is rolled back through a second handle
// that may write it, opened by its name: another file renamed over that
// name meanwhile is neither written nor taken for it, and the journal
// stays for its own file.
TEST(JournalAttack, FileSwappedBeforeItsRollbackIsNeverWritten)
{
    SKIP_IF_LAUNCHED("the fault library");
    scratch folder;
    fill(folder, {{"P.FRT", noise(TEXT_PATCH.size(), 5)}, {"V", "victim\r\n"}});
    const std::string journal = journal_at(folder, "P.FRT");
    const std::string bytes =
        journal_of(folder.path("P.FRT"), TEXT_PATCH.size(), 0, TEXT_PATCH);
    folder.write(journal, bytes);
    scratch side;
    // The first open of the name is the one that reads it.
    background_run run;
    start_quillorn(run, folder, {"-pt", "p"},
                   with_fault({"CALL=open", "AT=2", "FILE=P\\.FRT$",
                               "DELAY=20000", "DELAY_NOTE=" + side.path("held"),
                               "RELEASE=" + side.path("go")}));
    ASSERT_TRUE(wait_for(side.path("held"))) << "the run was never held up";
    ASSERT_EQ(::rename(folder.path("V").c_str(), folder.path("P.FRT").c_str()),
              0);
    side.write("go", "");
    run_result r = finish(run);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, left_alone(journal) + refused("read", "P.FRT", journal));
    EXPECT_EQ(folder.read("P.FRT"), "victim\r\n");
    EXPECT_TRUE(folder.read(journal) == bytes);
    EXPECT_TRUE(folder.read("doom.exe") == fixture_game_file());
}

// A journal renamed away while its run patches the game file is dead once
// the run says it is done: put back under its name, it undoes nothing.
TEST(JournalAttack, RenamedAwayIsDead)
{
    SKIP_IF_LAUNCHED("the fault library");
    scratch folder;
    fill(folder, {{"T.FRT", TEXT_PATCH}});
    const outcome plain = run_in_folder({{"T.FRT", TEXT_PATCH}}, {"-pt", "t"});
    scratch side;
    // The flushes of the journal and its folder come first; the third is
    // the game file's, its new table written.
    background_run run;
    start_quillorn(run, folder, {"-pt", "t"}, held_at("fsync", 3, side));
    ASSERT_TRUE(wait_for(side.path("held"))) << "the run was never held up";
    const std::vector<std::string> made =
        made_names(folder, {"doom.exe", "T.FRT"});
    ASSERT_EQ(made.size(), 1U) << "no journal";
    const std::string away = side.path("away");
    ASSERT_EQ(::rename(folder.path(made[0]).c_str(), away.c_str()), 0);
    side.write("go", "");
    run_result r = finish(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.result.out);
    ASSERT_EQ(::rename(away.c_str(), folder.path(made[0]).c_str()), 0);
    run_result next = run_quillorn(folder, {"-rb", "u"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(folder.read("doom.exe") == plain.tree.at("doom.exe"));
}

// After a patch run is killed, the game file is removed and another put
// in its place, which the file system gives the same index: the journal
// of the old one writes nothing into it, and goes.
TEST(JournalAttack, NeverRollsBackAFileThatTookItsIndex)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    scratch folder;
    fill(folder, {{"T.FRT", TEXT_PATCH}});
    scratch side;
    background_run run;
    start_quillorn(run, folder, {"-pt", "t"},
                   delayed("fsync", 3, 5000, side.path("held")));
    ASSERT_TRUE(wait_for(side.path("held"))) << "the run was never held up";
    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
    ASSERT_EQ(finish(run).signal, SIGKILL);
    struct stat was {};
    ASSERT_EQ(::stat(folder.path("doom.exe").c_str(), &was), 0);
    ASSERT_EQ(::unlink(folder.path("doom.exe").c_str()), 0);
    const std::string other = game_with_table(reversed_table());
    // Other jobs may take the index first: new files are made until one
    // gets it.
    bool reused = false;
    for (int i = 0; i < 200 && !reused; ++i) {
        const std::string name = std::string("N").append(std::to_string(i));
        folder.write(name, other);
        struct stat now {};
        ASSERT_EQ(::stat(folder.path(name).c_str(), &now), 0);
        reused = now.st_ino == was.st_ino;
        if (reused) {
            ASSERT_EQ(::rename(folder.path(name).c_str(),
                               folder.path("doom.exe").c_str()),
                      0);
        }
    }
    for (int i = 0; i < 200; ++i)
        (void)::unlink(
            folder.path(std::string("N").append(std::to_string(i))).c_str());
    if (!reused)
        GTEST_SKIP() << "no new file was given the old one's index";
    run_result next = run_quillorn(folder, {"-rb", "u"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(folder.read("doom.exe") == other);
    EXPECT_EQ(made_names(folder, {"doom.exe", "T.FRT", "U.FRB"}).size(), 0U);
}

// A patch file written in place through one name and cut short there is
// put back by the next run that reads it through its other name in the
// same folder, before a byte of it is read.
TEST(JournalAttack, FoundByTheFileAnotherNameInItsFolder)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    scratch folder;
    fill(folder, {{"P.FRT", TEXT_PATCH}});
    ASSERT_EQ(
        ::link(folder.path("P.FRT").c_str(), folder.path("L.FRT").c_str()), 0);
    const outcome plain = run_in_folder({{"L.FRT", TEXT_PATCH}}, {"-pt", "l"});
    scratch side;
    // The flushes of the journal and of its folder come first; the third
    // is the file's, its new bytes written.
    background_run run;
    start_quillorn(run, folder, {"-rt", "p"},
                   delayed("fsync", 3, 5000, side.path("held")));
    ASSERT_TRUE(wait_for(side.path("held"))) << "the run was never held up";
    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
    ASSERT_EQ(finish(run).signal, SIGKILL);
    ASSERT_NE(folder.read("L.FRT"), TEXT_PATCH);
    run_result next = run_quillorn(folder, {"-pt", "l"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, plain.result.out);
    EXPECT_EQ(next.err, undone("L.FRT"));
    EXPECT_EQ(folder.read("P.FRT"), TEXT_PATCH);
    EXPECT_TRUE(folder.read("doom.exe") == plain.tree.at("doom.exe"));
    EXPECT_EQ(made_names(folder, {"doom.exe", "P.FRT", "L.FRT"}).size(), 0U);
}

// A patch run whose journal cannot be written, flushed, given its mode or
// looked at fails before the game file is touched, and leaves no journal:
// the next run has nothing to undo.
TEST(JournalAttack, FailedBeginLeavesNoJournal)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::vector<std::vector<std::string>> faults = {
        {"CALL=pwrite", "AT=1"},
        {"CALL=fsync", "AT=1"},
        {"CALL=fsync", "AT=2"},
        {"CALL=fchmod", "AT=1"},
        // The journal's own, just made: the 15th of -pt, the 14th of -pb;
        // the other is a look at the game file beside it.
        {"CALL=fstat", "AT=14"},
        {"CALL=fstat", "AT=15"},
    };
    for (const args_list& args : {args_list{"-pt", "t"}, args_list{"-pb", "t"}})
        for (const auto& fault : faults) {
            SCOPED_TRACE(args[0] + " " + fault[0] + " " + fault[1]);
            scratch folder;
            fill(folder, {{"T.FRT", TEXT_PATCH},
                          {"T.FRB", bin_file(reversed_table())}});
            run_result r = run_quillorn(folder, args, with_fault(fault));
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err.find("journal"), std::string::npos) << r.err;
            EXPECT_EQ(made_names(folder, {"doom.exe", "T.FRT", "T.FRB"}),
                      std::vector<std::string>{});
            run_result next = run_quillorn(folder, {"-rb", "u"});
            EXPECT_EQ(next.err, "");
            EXPECT_TRUE(folder.read("doom.exe") == fixture_game_file());
        }
}
#endif
