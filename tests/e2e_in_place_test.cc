// What a file written in place promises to everyone else: a run killed
// while it writes leaves no name of the file that reads a mix of old and
// new bytes, and a run that fails leaves the old bytes and no journal.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "game_fixture.h"

#ifdef FAULT_INJECT_LIB
static std::vector<std::string> journal_names_in(const scratch& folder)
{
    std::vector<std::string> found;
    for (const auto& [name, bytes] : folder.files())
        if (is_journal_name(name.substr(name.rfind('/') + 1)))
            found.push_back(name);
    return found;
}

// Starts `args` held up at the `at`th call of `call`, and kills it there
// with SIGKILL; a run that never makes that call ends as it would.
static void killed_at(const scratch& folder, const args_list& args,
                      const char* call, int at)
{
    scratch side;
    const std::string note = side.path("delayed");
    background_run run;
    start_quillorn(run, folder, args, delayed(call, at, 5000, note));
    while (::access(note.c_str(), F_OK) != 0 && !has_ended(run.pid))
        ::usleep(5000);
    if (::access(note.c_str(), F_OK) == 0)
        (void)::kill(run.pid, SIGKILL);
    (void)finish(run);
}

// A file with a second name in another folder, or in a sub-folder of its
// own, is read through that name after a run that wrote it through the
// first was killed: it reads as its old bytes or its new ones, never a
// mix, and a patch from it gives the game file one table or the other.
TEST(KilledWrite, OtherLinkNeverReadTorn)
{
    SKIP_IF_LAUNCHED("hard links, SIGKILL and the fault library");
    const std::string made =
        run_in_folder({{"P.FRT", TEXT_PATCH}}, {"-rt", "p"}).tree["P.FRT"];
    // The old file is longer than the new one and holds other values, so
    // that the new bytes over its start leave a tail of old entries.
    std::string old =
        run_in_folder({{"doom.exe", game_with_table(reversed_table())}},
                      {"-rt", "p"})
            .tree["P.FRT"];
    old.insert(old.find("$ Entry"), crlf(std::string(20000, '\n')));
    ASSERT_GT(old.size(), made.size());
    const std::string from_old =
        run_in_folder({{"L.FRT", old}}, {"-pt", "l"}).tree["doom.exe"];
    const std::string from_new =
        run_in_folder({{"L.FRT", made}}, {"-pt", "l"}).tree["doom.exe"];
    ASSERT_NE(from_old, from_new);
    struct row {
        std::string written, write_arg, other, read_arg;
        bool replaced;  // else written in place: its journal is beside it
    };
    const row rows[] = {
        {"SUB/P.FRT", "sub/p", "L.FRT", "l", true},
        {"P.FRT", "p", "SUB/L.FRT", "sub/l", true},
        {"A/P.FRT", "a/p", "B/L.FRT", "b/l", true},
        {"P.FRT", "p", "L.FRT", "l", false},
    };
    const std::pair<const char*, int> kills[] = {
        {"pwrite", 1}, {"pwrite", 2}, {"ftruncate", 1},
        {"fsync", 1},  {"fsync", 3},  {"rename", 1},
    };
    for (const row& r : rows)
        for (const auto& [call, at] : kills) {
            SCOPED_TRACE(r.written + " killed at " + call + " " +
                         std::to_string(at) + ", read as " + r.other);
            scratch folder;
            fill(folder, {{r.written, old}, {r.other, ""}});
            ASSERT_EQ(::unlink(folder.path(r.other).c_str()), 0);
            ASSERT_EQ(::link(folder.path(r.written).c_str(),
                             folder.path(r.other).c_str()),
                      0);
            killed_at(folder, {"-rt", r.write_arg}, call, at);
            std::string seen = folder.read(r.other);
            if (r.replaced) {
                EXPECT_TRUE(seen == old || seen == made) << "torn";
            }
            run_result read = run_quillorn(folder, {"-pt", r.read_arg});
            if (read.status == 0) {
                EXPECT_TRUE(folder.read("doom.exe") == from_old ||
                            folder.read("doom.exe") == from_new)
                    << "a mixed table";
            } else {
                EXPECT_EQ(read.status, 255) << read.err;
                EXPECT_TRUE(folder.read("doom.exe") == fixture_game_file());
            }
        }
}

// A patch run whose write or flush fails, at whichever call, leaves the
// game file byte for byte as it was and no journal: its old table goes
// back from memory and is read back before the journal goes, and nothing
// is left for the next run to undo.
TEST(FailedPatch, LeavesTheGameFileAndNoJournal)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string game = fixture_game_file();
    struct row {
        args_list args;
        file_map before;
    };
    const row rows[] = {
        {{"-pt", "u"}, {{"U.FRT", TEXT_PATCH}}},
        {{"-pb", "u"}, {{"U.FRB", bin_file(reversed_table())}}},
    };
    for (const row& r : rows)
        for (const char* call : {"pwrite", "fsync"}) {
            scratch side;
            outcome counted =
                run_in_folder(r.before, r.args,
                              with_fault({std::string("CALL=") + call, "AT=0",
                                          "COUNT=" + side.path("count")}));
            ASSERT_EQ(counted.result.status, 0) << counted.result.err;
            long calls = std::stol(side.read("count"));
            ASSERT_GT(calls, 0);
            for (long at = 1; at <= calls; ++at) {
                SCOPED_TRACE(r.args[0] + " with " + call + " " +
                             std::to_string(at) + " failing");
                scratch folder;
                fill(folder, r.before);
                run_result run =
                    run_quillorn(folder, r.args,
                                 with_fault({std::string("CALL=") + call,
                                             "AT=" + std::to_string(at)}));
                // The last flush, of the folder once the void journal's
                // name is gone, comes after the commit: the patch stands,
                // and says so.
                bool committed = std::string(call) == "fsync" && at == calls &&
                                 run.status == 0;
                EXPECT_EQ(run.status, committed ? 0 : 255);
                EXPECT_EQ(run.out, committed ? counted.result.out : "");
                EXPECT_EQ(run.err.find("next run"), std::string::npos)
                    << run.err;
                EXPECT_TRUE(folder.read("doom.exe") ==
                            (committed ? counted.tree.at("doom.exe") : game));
                EXPECT_EQ(journal_names_in(folder), std::vector<std::string>{});
                run_result next = run_quillorn(folder, {"-rb", "x"});
                EXPECT_EQ(next.err, "");
            }
        }
}
// A table whose write stops part way (the file may grow no further than
// inside it) is put back from memory; where that write fails too, what is
// read back, not what was meant, decides: the table then comes back from
// the journal, or the journal stays for the next run. Either way the game
// file has its old table, and "restored" is said only where it has.
TEST(FailedPatch, FailedPutBackIsReadBack)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string game = fixture_game_file();
    // Every entry changes, on both sides of the limit.
    const file_map before = {{"U.FRB", bin_file(reversed_table())}};
    const args_list args = {"-pb", "u"};
    auto limited = [](std::vector<std::string> vars) {
        run_setup setup = with_fault(std::move(vars));
        setup.in_child = [inner = setup.in_child] {
            inner();
            const rlim_t most = GAME_TABLE_OFFSET + 10000;
            const struct rlimit limit = {most, most};
            (void)std::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(98);
        };
        return setup;
    };
    scratch side;
    outcome counted = run_in_folder(
        before, args,
        limited({"CALL=pwrite", "AT=0", "COUNT=" + side.path("n")}));
    ASSERT_EQ(counted.result.status, 255) << counted.result.err;
    ASSERT_TRUE(counted.tree.at("doom.exe") == game);
    long calls = std::stol(side.read("n"));
    // One write fails, or every write from it on, so that the journal may
    // not be voided either.
    for (bool sticky : {false, true})
        for (long at = 1; at <= calls; ++at) {
            SCOPED_TRACE("pwrite " + std::to_string(at) +
                         (sticky ? " and every one after it" : "") +
                         " failing");
            scratch folder;
            fill(folder, before);
            std::vector<std::string> vars = {
                "CALL=pwrite", "AT=" + std::to_string(at), "ERRNO=5"};
            if (sticky)
                vars.emplace_back("STICKY=1");
            run_result run = run_quillorn(folder, args, limited(vars));
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(run.err.substr(0, 41),
                      "Error: write_frame_table(): Cannot write ")
                << run.err;
            if (run.err.find("was restored as it was") != std::string::npos) {
                EXPECT_TRUE(folder.read("doom.exe") == game);
                EXPECT_EQ(journal_names_in(folder), std::vector<std::string>{});
            }
            (void)run_quillorn(folder, {"-rb", "x"});
            EXPECT_TRUE(folder.read("doom.exe") == game) << run.err;
        }
}
#endif
