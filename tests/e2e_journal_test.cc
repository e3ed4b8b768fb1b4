// The rollback journal as the next run finds it: the one a killed run left
// is the bytes that put its file back, one that is broken goes, one that
// names another file is left alone, and none writes a byte it should not.
// And writes in place that signals or faults break into.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_journal.h"
#include "e2e_safety.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

// The game file's journal is looked for as the file is opened. A whole
// one is rolled back, length and all, and goes; one that is not whole
// goes without a word, the file as it is; one that names another file, or
// that this run may not trust, stays, and so does its file, which is
// then not read either.
TEST(Journal, FoundInTheGameFolder)
{
    SKIP_IF_LAUNCHED("a journal made here names a POSIX file");
    struct row {
        const char* name;
        std::string now;  // what doom.exe holds
        std::function<std::string(const scratch&)> journal;
        bool elsewhere;     // under a name no file has
        std::string after;  // what doom.exe holds after the run
        bool journal_stays;
        bool undone;   // the run says it put the file back
        bool refused;  // the journal is left alone
        // Done to the folder once the journal is there.
        std::function<void(const scratch&)> then = nullptr;
        bool root = false;  // `then` needs root
    };
    // Other owners need root.
    const auto owned = [](const scratch& f, bool file_too) {
        ASSERT_EQ(
            ::chown(f.path(journal_at(f, "doom.exe")).c_str(), 61234, 61234),
            0);
        if (file_too) {
            ASSERT_EQ(::chown(f.path("doom.exe").c_str(), 61234, 61234), 0);
        }
    };
    const auto whole = [](const scratch& f) { return game_journal(f); };
    const std::string game = fixture_game_file();
    // From well before the table to past its end.
    const std::size_t big_at = GAME_TABLE_OFFSET - 70000;
    const row rows[] = {
        {"whole", HALF_PATCHED, whole, false, game, false, true, false},
        {"whole, the file grown", HALF_PATCHED + "grown", whole, false, game,
         false, true, false},
        {"whole, in more than one piece", HALF_PATCHED,
         [&](const scratch& f) {
             return journal_of(f.path("doom.exe"), 580391, big_at,
                               game.substr(big_at, 100000));
         },
         false, game, false, true, false},
        {"whole, the file as it was", game, whole, false, game, false, false,
         false},
        {"with a checksum that does not match", HALF_PATCHED,
         [](const scratch& f) {
             std::string j = game_journal(f);
             j.back() ^= 1;
             return j;
         },
         false, HALF_PATCHED, false, false, false},
        {"of another version", HALF_PATCHED,
         [](const scratch& f) {
             std::string j = game_journal(f);
             j.resize(j.size() - 8);
             j[7] = 1;
             return j + le64(checksum(j));
         },
         false, HALF_PATCHED, false, false, false},
        {"cut short in its checksum", HALF_PATCHED,
         [](const scratch& f) {
             std::string j = game_journal(f);
             return j.substr(0, j.size() - 1);
         },
         false, HALF_PATCHED, false, false, false},
        {"with bytes after its checksum", HALF_PATCHED,
         [](const scratch& f) { return game_journal(f) + "more"; }, false,
         HALF_PATCHED, false, false, false},
        {"cut short in its header", HALF_PATCHED,
         [](const scratch& f) { return game_journal(f).substr(0, 63); }, false,
         HALF_PATCHED, false, false, false},
        {"of another file", HALF_PATCHED,
         [](const scratch& f) {
             return journal_of(f.path("doom.exe"), 580391, GAME_TABLE_OFFSET,
                               fixture_table(), true);
         },
         false, HALF_PATCHED, true, false, true},
        {"named for no file", HALF_PATCHED, whole, true, HALF_PATCHED, true,
         false, false},
        {"with a second name", HALF_PATCHED, whole, false, HALF_PATCHED, true,
         false, true,
         [](const scratch& f) {
             ASSERT_EQ(::link(f.path(journal_at(f, "doom.exe")).c_str(),
                              f.path("J").c_str()),
                       0);
         }},
        {"of the file's owner, another user", HALF_PATCHED, whole, false, game,
         false, true, false, [&owned](const scratch& f) { owned(f, true); },
         true},
        {"of another user", HALF_PATCHED, whole, false, HALF_PATCHED, true,
         false, true, [&owned](const scratch& f) { owned(f, false); }, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.root && ::geteuid() != 0)
            continue;
        scratch folder;
        folder.write("doom.exe", r.now);
        const std::string journal =
            r.elsewhere ? ".quillorn-journal-0000000000000000-0000000000000000"
                        : journal_at(folder, "doom.exe");
        const std::string bytes = r.journal(folder);
        ASSERT_FALSE(bytes.empty());
        folder.write(journal, bytes);
        if (r.then)
            r.then(folder);
        run_result result = run_quillorn(folder, {"-rb", "u"});
        const std::string now = folder.read("doom.exe");
        EXPECT_EQ(result.status, r.refused ? 255 : 0);
        EXPECT_EQ(result.out, r.refused ? "" : retrieved("U.FRB"));
        EXPECT_EQ(result.err, r.refused
                                  ? left_alone(journal) +
                                        refused("read", "doom.exe", journal)
                              : r.undone ? undone("doom.exe")
                                         : "");
        EXPECT_TRUE(now == r.after);
        // The table is read once the journal is rolled back.
        if (!r.refused) {
            EXPECT_TRUE(
                folder.read("U.FRB") ==
                bin_file(now.substr(GAME_TABLE_OFFSET, GAME_TABLE_SIZE)));
        }
        EXPECT_EQ(folder.exists(journal), r.journal_stays);
        if (r.journal_stays) {
            EXPECT_TRUE(folder.read(journal) == bytes);
        }
    }
}

// A patch file's journal is looked for when the file is opened: a whole
// one puts it back before it is read; one that names another file keeps
// the file from being written, also where the game's folder is not its.
TEST(Journal, FoundBesideAPatchFileElsewhere)
{
    SKIP_IF_LAUNCHED("a journal made here names a POSIX file");
    struct row {
        const char* name;
        args_list args;
        bool other;
        int status;
        std::string out;
        // What it says; "<J>" is the journal, "<G>" the game file's.
        std::string err;
        std::string after;
        bool cut = false;       // the journal is one byte short
        bool game_too = false;  // doom.exe has one of another file
    };
    const row rows[] = {
        {"whole, read",
         {"-pt", "sub/t"},
         false,
         0,
         patched("SUB/T.FRT"),
         undone("SUB/T.FRT"),
         TEXT_PATCH},
        {"whole, written",
         {"-rt", "sub/t"},
         false,
         0,
         retrieved("SUB/T.FRT"),
         undone("SUB/T.FRT"),
         run_in_folder({}, {"-rt", "t"}).tree["T.FRT"]},
        {"of another file, read as it is",
         {"-pt", "sub/t"},
         true,
         255,
         "",
         left_alone("<J>") + refused("read", "SUB/T.FRT", "<J>"),
         "half new"},
        {"of another file, written",
         {"-rt", "sub/t"},
         true,
         255,
         "",
         left_alone("<J>") + refused("write", "SUB/T.FRT", "<J>"),
         "half new"},
        {"of another file, added to",
         {"-e", "sub/t", "0", "1"},
         true,
         255,
         "",
         left_alone("<J>") + refused("write", "SUB/T.FRT", "<J>"),
         "half new"},
        {"of another file, beside the game's too",
         {"-rt", "sub/t"},
         true,
         255,
         "",
         left_alone("<G>") + refused("read", "doom.exe", "<G>"),
         "half new",
         false,
         true},
        {"cut short, written",
         {"-rt", "sub/t"},
         false,
         0,
         retrieved("SUB/T.FRT"),
         "",
         run_in_folder({}, {"-rt", "t"}).tree["T.FRT"],
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        folder.write("SUB/T.FRT", "half new");
        std::string bytes =
            journal_of(folder.path("SUB/T.FRT"), TEXT_PATCH.size(), 0,
                       TEXT_PATCH, r.other);
        if (r.cut)
            bytes.pop_back();
        const std::string journal = journal_at(folder, "SUB/T.FRT");
        const std::string game = journal_at(folder, "doom.exe");
        folder.write(journal, bytes);
        if (r.game_too)
            folder.write(game,
                         journal_of(folder.path("doom.exe"), 580391,
                                    GAME_TABLE_OFFSET, fixture_table(), true));
        std::string err = r.err;
        for (std::size_t at; (at = err.find("<J>")) != std::string::npos;)
            err.replace(at, 3, journal);
        for (std::size_t at; (at = err.find("<G>")) != std::string::npos;)
            err.replace(at, 3, game);
        run_result result = run_quillorn(folder, r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(folder.read("SUB/T.FRT"), r.after);
        EXPECT_EQ(folder.exists(journal), r.other);
    }
}

// A journal of the user's own whose file is gone has nothing to put back,
// also where a new file took the old one's index: the run that opens that
// file removes it without a word and leaves the new bytes be, in the
// game's folder, in another folder, and of the game file.
TEST(Journal, WithoutItsFileGoes)
{
    SKIP_IF_LAUNCHED("POSIX owners");
    struct row {
        const char* name;
        std::string file;
        args_list args;
        std::string out;
    };
    const std::string table = fixture_table();
    const row rows[] = {
        {"in the game's folder", "T.FRT", {"-rt", "t"}, retrieved("T.FRT")},
        {"elsewhere", "SUB/T.FRT", {"-rt", "sub/t"}, retrieved("SUB/T.FRT")},
        {"the game file", "doom.exe", {"-rb", "u"}, retrieved("U.FRB")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch folder;
        fill(folder, {});
        bool game = r.file == "doom.exe";
        if (!game)
            folder.write(r.file, OLD_TEXT);
        const std::string now = game ? HALF_PATCHED : "half new";
        folder.write(r.file, now);
        const std::string journal = journal_at(folder, r.file);
        folder.write(journal, journal_of(folder.path(r.file), now.size(), 0,
                                         now, false, true));
        run_result result = run_quillorn(folder, r.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(folder.exists(journal));
        if (game) {
            EXPECT_TRUE(folder.read("doom.exe") == now);
        } else {
            EXPECT_EQ(folder.read(r.file),
                      run_in_folder({}, {"-rt", "t"}).tree["T.FRT"]);
        }
    }
}

// A journal whose run finishes while this one waits for the file's lock
// is gone once it has the lock: there is nothing to roll back.
TEST(Journal, GoneWhileTheRunWaits)
{
    SKIP_IF_LAUNCHED("a journal made here names a POSIX file");
    scratch folder;
    fill(folder, {{"SUB/T.FRT", OLD_TEXT}});
    const std::string journal = journal_at(folder, "SUB/T.FRT");
    folder.write(journal, journal_of(folder.path("SUB/T.FRT"),
                                     TEXT_PATCH.size(), 0, TEXT_PATCH));
    held_lock lock(folder.path("SUB/T.FRT"));
    background_run run;
    start_quillorn(run, folder, {"-rt", "sub/t"});
    ASSERT_TRUE(wait_until_open(run.pid, folder.path("SUB/T.FRT")));
    ASSERT_EQ(::unlink(folder.path(journal).c_str()), 0);
    lock.release();
    run_result result = finish(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, retrieved("SUB/T.FRT"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(folder.read("SUB/T.FRT"),
              run_in_folder({}, {"-rt", "t"}).tree["T.FRT"]);
}

namespace {

struct in_place_case {
    const char* name;
    args_list args;
    std::string file;      // what the run writes in place
    std::string old;       // its bytes before
    std::uint64_t offset;  // where the run begins to write it
    std::size_t length;    // what it saves of the file from there
};

// A second name keeps a patch file written in place, under its journal.
void fill_in_place(const scratch& folder, const in_place_case& c)
{
    folder.write("doom.exe", fixture_game_file());
    if (c.file != "doom.exe") {
        folder.write(c.file, c.old);
        ASSERT_EQ(::link(folder.path(c.file).c_str(), folder.path("L").c_str()),
                  0);
    }
}

// A rewrite whose journal fills the copy buffer more than once; one whose
// checksum is left no room at the end of it; an append over the 0x1A
// bytes that end its file; the patch of the game's table.
const in_place_case IN_PLACE[] = {
    {"rewrite of a long file",
     {"-rt", "t"},
     "T.FRT",
     noise(200000, 3),
     0,
     std::string::npos},
    // The header (magic and seven fields) and the old bytes leave 4 bytes
    // of the 64 KiB buffer.
    {"rewrite, checksum past the buffer",
     {"-rt", "t"},
     "T.FRT",
     noise((1 << 16) - 64 - 4, 4),
     0,
     std::string::npos},
    {"append",
     {"-e", "t", "0", "1"},
     "T.FRT",
     OLD_TEXT + "\x1a\x1a\x1a",
     OLD_TEXT.size(),
     std::string::npos},
    {"patch",
     {"-pt", "t"},
     "doom.exe",
     fixture_game_file(),
     GAME_TABLE_OFFSET,
     GAME_TABLE_SIZE},
};

}  // namespace

// Files of every length the journal's buffer treats apart are written in
// place, both names new, no journal left.
TEST(WriteInPlace, EveryShapeOfJournal)
{
    SKIP_IF_LAUNCHED("a second name of a POSIX file");
    for (const in_place_case& c : IN_PLACE) {
        SCOPED_TRACE(c.name);
        scratch folder;
        fill_in_place(folder, c);
        if (c.file == "doom.exe")
            folder.write("T.FRT", TEXT_PATCH);
        run_result result = run_quillorn(folder, c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(folder.read(c.file), c.old);
        if (c.file != "doom.exe") {
            EXPECT_EQ(folder.read("L"), folder.read(c.file));
        }
        EXPECT_FALSE(folder.exists(journal_at(folder, c.file)));
    }
}

#ifdef FAULT_INJECT_LIB

// A run killed once it has begun to write its file in place leaves the
// journal whole: the file's identity, its old length, the old bytes from
// where the run writes to the end, and their checksum. The next run puts
// them back and removes it.
TEST(Journal, LeftByAKilledRunPutsTheFileBack)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    for (const in_place_case& c : IN_PLACE) {
        SCOPED_TRACE(c.name);
        scratch folder;
        fill_in_place(folder, c);
        if (c.file == "doom.exe")
            folder.write("T.FRT", TEXT_PATCH);
        scratch side;
        const std::string note = side.path("delayed");
        // The flushes of the journal and of its folder come first; the
        // third is that of the file, its new bytes already written.
        background_run run;
        start_quillorn(run, folder, c.args, delayed("fsync", 3, 5000, note));
        ASSERT_TRUE(wait_for(note)) << "the run was never held up";
        ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
        ASSERT_EQ(finish(run).signal, SIGKILL);
        const std::string journal = journal_at(folder, c.file);
        ASSERT_NE(folder.read(c.file), c.old);
        EXPECT_TRUE(folder.read(journal) ==
                    journal_of(folder.path(c.file), c.old.size(), c.offset,
                               c.old.substr(c.offset, c.length)));
        // The next run that opens the file puts it back, whatever it then
        // makes of its bytes.
        bool game = c.file == "doom.exe";
        run_result next = run_quillorn(
            folder, game ? args_list{"-rb", "u"} : args_list{"-ct", "t", "u"});
        EXPECT_EQ(next.status == 0, game);
        EXPECT_EQ(next.err.substr(0, undone(c.file).size()), undone(c.file));
        EXPECT_TRUE(folder.read(c.file) == c.old);
        EXPECT_FALSE(folder.exists(journal));
    }
}

// Where the old bytes cannot be read or the journal written, the file is
// not touched, and the journal goes; so too where another program cuts
// the file short while the run copies it.
TEST(Journal, FailedJournalWriteLeavesTheFileAlone)
{
    SKIP_IF_LAUNCHED("the fault library");
    struct row {
        const in_place_case& c;
        std::vector<std::string> fault;
        bool cut = false;  // the call waits, and the file is cut meanwhile
    };
    const row rows[] = {
        {IN_PLACE[0], {"CALL=pwrite", "AT=1"}},
        {IN_PLACE[1], {"CALL=pwrite", "AT=1"}},
        // The first two read the game file.
        {IN_PLACE[0], {"CALL=pread", "AT=3"}},
        {IN_PLACE[0], {"CALL=pread", "AT=4", "DELAY=1000"}, true},
        // The journal cannot be made (one open counts the file's links).
        {IN_PLACE[0], {"CALL=open", "AT=8"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.c.name) + " " + r.fault[0] + " " +
                     r.fault[1]);
        scratch folder;
        fill_in_place(folder, r.c);
        scratch side;
        std::vector<std::string> fault = r.fault;
        fault.push_back("DELAY_NOTE=" + side.path("delayed"));
        background_run run;
        start_quillorn(run, folder, r.c.args, with_fault(fault));
        std::string old = r.c.old;
        if (r.cut) {
            ASSERT_TRUE(wait_for(side.path("delayed")));
            old.resize(100000);
            ASSERT_EQ(::truncate(folder.path(r.c.file).c_str(), 100000), 0);
        }
        run_result result = finish(run);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, cannot_write("file_open", "T.FRT"));
        EXPECT_TRUE(folder.read(r.c.file) == old);
        EXPECT_FALSE(folder.exists(journal_at(folder, r.c.file)));
    }
}

// A rollback that cannot be read, written, flushed or made void ends the
// run before it reads the game file, and the journal stays whole for the
// next run, which puts the table back where it is not back yet. So does
// the void of a journal cut short. A void journal whose name cannot be
// removed is told of, and the run goes on.
TEST(Journal, FailedRollBackEndsTheRun)
{
    SKIP_IF_LAUNCHED("the fault library");
    struct row {
        std::vector<std::string> fault;
        std::string err;
        bool journal_stays;
        bool undone_next;  // the next run still has bytes to put back
        bool cut = false;  // the journal is one byte short
    };
    const std::string cannot = cannot_write("file_open", "doom.exe");
    const std::string unread = "Error: file_open(): Cannot read doom.exe!\n";
    const row rows[] = {
        // The journal looked at through its handle, its header, then its
        // region.
        {{"CALL=fstat", "AT=1", "FILE=quillorn-journal"}, unread, true, true},
        {{"CALL=pread", "AT=1"}, unread, true, true},
        {{"CALL=pread", "AT=2"}, unread, true, true},
        // The file's length as the rollback begins, then the region read
        // again to be put back: nothing is back yet.
        {{"CALL=fstat", "AT=4", "FILE=doom\\.exe$"}, cannot, true, true},
        {{"CALL=pread", "AT=4"}, cannot, true, true},
        {{"CALL=pwrite", "AT=1"}, cannot, true, true},
        // The file's length, then its flush: its bytes are back.
        {{"CALL=ftruncate", "AT=1"}, cannot, true, false},
        {{"CALL=fsync", "AT=1"}, cannot, true, false},
        // The journal made void, then its flush, its bytes back already:
        // it is whole again.
        {{"CALL=pwrite", "AT=2"}, undone("doom.exe") + cannot, true, false},
        {{"CALL=fsync", "AT=2"}, undone("doom.exe") + cannot, true, false},
        // Void, its name is a stray.
        {{"CALL=unlink", "AT=1"}, "", true, false},
        {{"CALL=fsync", "AT=3"}, "", false, false},
        {{"CALL=pwrite", "AT=1"}, cannot, true, false, true},
        {{"CALL=unlink", "AT=1"}, "", true, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fault[0] + " " + r.fault[1] + (r.cut ? ", cut" : ""));
        scratch folder;
        folder.write("doom.exe", HALF_PATCHED);
        std::string journal = game_journal(folder);
        if (r.cut)
            journal.pop_back();
        const std::string name = journal_at(folder, "doom.exe");
        folder.write(name, journal);
        run_result result =
            run_quillorn(folder, {"-rb", "u"}, with_fault(r.fault));
        const bool stray = r.err.empty();
        const std::string told = stray ? (r.cut ? "" : undone("doom.exe")) +
                                             "WARNING: Cannot remove " + name +
                                             "!\n"
                                       : r.err;
        EXPECT_EQ(result.status, stray ? 0 : 255);
        EXPECT_EQ(result.out, stray ? retrieved("U.FRB") : "");
        EXPECT_EQ(result.err, told);
        EXPECT_EQ(folder.exists("U.FRB"), stray);
        EXPECT_EQ(folder.exists(name), r.journal_stays);
        run_result next = run_quillorn(folder, {"-rb", "u"});
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.err, r.undone_next ? undone("doom.exe") : "");
        EXPECT_TRUE(folder.read("doom.exe") ==
                    (r.cut ? HALF_PATCHED : fixture_game_file()));
        EXPECT_FALSE(folder.exists(name));
    }
}

// What a run that writes in place and fails after its journal is whole
// leaves: the old bytes back, or, where they cannot be put back, the
// journal, which the next run puts back. The file's close comes before
// the commit, so that a close that fails puts the old bytes back too.
TEST(WriteInPlace, FailureAfterTheJournal)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string made =
        run_in_folder({{"T.FRT", OLD_TEXT}}, {"-rt", "t"}).tree["T.FRT"];
    const std::string cannot = "Error: write_text_file(): Cannot ";
    struct row {
        std::vector<std::string> fault;
        std::string err;
        std::string after;
        bool journal_stays;
    };
    const row rows[] = {
        // The first into the journal, the second into the file.
        {{"CALL=pwrite", "AT=2"}, cannot + "write T.FRT!\n", OLD_TEXT, false},
        {{"CALL=pwrite", "AT=2", "STICKY=1"},
         "WARNING: The old bytes of T.FRT are kept in <J>, which the next run "
         "puts back\n" +
             cannot + "write T.FRT!\n",
         "",
         true},
        // The commit: the file cut to its new length and flushed, the
        // journal made void and that flushed.
        {{"CALL=ftruncate", "AT=1"},
         cannot + "write T.FRT!\n",
         OLD_TEXT,
         false},
        {{"CALL=fsync", "AT=3"}, cannot + "flush T.FRT!\n", OLD_TEXT, false},
        {{"CALL=pwrite", "AT=3"}, cannot + "flush T.FRT!\n", OLD_TEXT, false},
        {{"CALL=fsync", "AT=4"}, cannot + "flush T.FRT!\n", OLD_TEXT, false},
        {{"CALL=close", "AT=1"}, cannot + "close T.FRT!\n", OLD_TEXT, false},
        // Where it may only be written, its old bytes cannot be saved.
        {{"CALL=open", "AT=5", "ERRNO=13"},
         cannot_open("T.FRT"),
         OLD_TEXT,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fault[0] + " " + r.fault[1]);
        scratch folder;
        const own_volume volume(folder);
        fill(folder, {{"T.FRT", OLD_TEXT}});
        ASSERT_EQ(
            ::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()), 0);
        run_result result =
            run_quillorn(folder, {"-rt", "t"}, with_fault(r.fault));
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        const std::string journal = journal_at(folder, "T.FRT");
        std::string err = r.err;
        if (std::size_t at = err.find("<J>"); at != std::string::npos)
            err.replace(at, 3, journal);
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(folder.exists(journal), r.journal_stays);
        if (!r.journal_stays) {
            EXPECT_EQ(folder.read("T.FRT"), r.after);
            continue;
        }
        // The next run that opens it puts it back.
        run_result next = run_quillorn(folder, {"-ct", "t", "u"});
        EXPECT_EQ(next.err.substr(0, undone("T.FRT").size()), undone("T.FRT"));
        EXPECT_EQ(folder.read("T.FRT"), OLD_TEXT);
        EXPECT_EQ(folder.read("L"), OLD_TEXT);
    }
}

namespace {

// Runs `args` on T.FRT, which has a second name L, held up as `held` says
// with the path of the note the held call makes, and sends it SIGTERM
// while it waits.
run_result
terminated_in_place(const scratch& folder, const args_list& args,
                    const std::function<run_setup(const std::string&)>& held)
{
    fill(folder, {{"T.FRT", OLD_TEXT}});
    EXPECT_EQ(::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()),
              0);
    scratch side;
    const std::string note = side.path("delayed");
    background_run run;
    start_quillorn(run, folder, args, held(note));
    EXPECT_TRUE(wait_for(note)) << "the run was never held up";
    EXPECT_EQ(::kill(run.pid, SIGTERM), 0);
    return finish(run);
}

}  // namespace

// A termination signal that comes while a file is written in place waits
// for the commit: the run ends by it with the file new and no journal,
// before it says it is done.
TEST(WriteInPlace, SignalWaitsForTheCommit)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    for (const args_list& args :
         {args_list{"-rt", "t"}, args_list{"-e", "t", "0", "1"}}) {
        SCOPED_TRACE(args[0]);
        const std::string made =
            run_in_folder({{"T.FRT", OLD_TEXT}}, args).tree["T.FRT"];
        scratch folder;
        // The flush of the file, its new bytes written.
        run_result result =
            terminated_in_place(folder, args, [](const std::string& note) {
                return delayed("fsync", 3, 1500, note);
            });
        EXPECT_EQ(result.signal, SIGTERM) << result.status;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(folder.read("T.FRT"), made);
        EXPECT_EQ(folder.read("L"), made);
        EXPECT_FALSE(folder.exists(journal_at(folder, "T.FRT")));
    }
}

// One that comes before a write in place fails waits until the failure
// is dealt with, here by keeping the journal, since the file cannot be
// cut to its old length either: the run ends by it then, and the next run
// that opens the file puts the old bytes back.
TEST(WriteInPlace, SignalWaitsForTheFailure)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    scratch folder;
    // The first write into the file waits; cutting it to length fails.
    run_result result =
        terminated_in_place(folder, {"-rt", "t"}, [](const std::string& note) {
            return with_fault({"CALL=pwrite", "AT=2", "DELAY=1500",
                               "DELAY_NOTE=" + note, "ALWAYS=ftruncate:5"});
        });
    EXPECT_EQ(result.signal, SIGTERM) << result.status << " " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "WARNING: The old bytes of T.FRT are kept in " +
                              journal_at(folder, "T.FRT") +
                              ", which the next run puts back\n");
    run_result next = run_quillorn(folder, {"-ct", "t", "u"});
    EXPECT_EQ(next.err.substr(0, undone("T.FRT").size()), undone("T.FRT"));
    EXPECT_EQ(folder.read("T.FRT"), OLD_TEXT);
    EXPECT_EQ(folder.read("L"), OLD_TEXT);
}

// The journal of a run that is still writing is its own: another run that
// finds it waits for the file's lock, and by then it is gone.
TEST(Journal, OfALiveRunIsLeftToIt)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string made =
        run_in_folder({{"T.FRT", OLD_TEXT}}, {"-rt", "t"}).tree["T.FRT"];
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}});
    ASSERT_EQ(::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()),
              0);
    scratch side;
    const std::string note = side.path("delayed");
    background_run writer;
    start_quillorn(writer, folder, {"-rt", "t"},
                   delayed("fsync", 3, 2000, note));
    ASSERT_TRUE(wait_for(note)) << "the run was never held up";
    run_result reader = run_quillorn(folder, {"-ct", "t", "u"});
    run_result written = finish(writer);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, retrieved("T.FRT"));
    EXPECT_EQ(reader.status, 0) << reader.err;
    EXPECT_EQ(reader.err,
              "WARNING: Waiting for another run to finish with T.FRT\n");
    EXPECT_EQ(folder.read("T.FRT"), made);
    EXPECT_EQ(folder.read("L"), made);
    EXPECT_FALSE(folder.exists(journal_at(folder, "T.FRT")));
}

// A run that starts over on a file put in its place meanwhile, one with a
// second name, writes that one in place: both names get the range. A
// leftover temporary file that came meanwhile stays: no folder is listed.
TEST(WriteInPlace, StartOverOntoAFileWithASecondName)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string replacement = crlf(TEXT_HEADER + "$7\n7\n");
    const args_list args = {"-e", "t", "2", "5"};
    const std::string made =
        run_in_folder({{"T.FRT", replacement}}, args).tree["T.FRT"];
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}, {"NEW", replacement}});
    ASSERT_EQ(::link(folder.path("NEW").c_str(), folder.path("NEW2").c_str()),
              0);
    scratch side;
    const std::string note = side.path("delayed");
    // The first flush is the temporary file's: the name changes while it
    // waits.
    background_run run;
    start_quillorn(run, folder, args, delayed("fsync", 1, 1500, note));
    ASSERT_TRUE(wait_for(note)) << "the run was never held up";
    ASSERT_EQ(
        ::rename(folder.path("NEW").c_str(), folder.path("T.FRT").c_str()), 0);
    folder.write("T.FRT-0123456789az.tmp", "cut short\r\n");
    run_result result = finish(run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, appended(2, 5, "T.FRT"));
    EXPECT_EQ(folder.read("T.FRT"), made);
    EXPECT_EQ(folder.read("NEW2"), made);
    EXPECT_EQ(folder.files().size(), 4U) << "a stray file";
}

// Where the folder of a journal elsewhere cannot be held, the file is not
// opened.
TEST(Journal, ItsFolderCannotBeHeld)
{
    SKIP_IF_LAUNCHED("the fault library");
    scratch folder;
    fill(folder, {{"SUB/T.FRT", OLD_TEXT}});
    folder.write(journal_at(folder, "SUB/T.FRT"), "cut short");
    const file_map before = folder_tree(folder.dir);
    // The seventh copies the folder's handle for the journal.
    run_result result = run_quillorn(folder, {"-rt", "sub/t"},
                                     with_fault({"CALL=fcntl", "AT=7"}));
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, cannot_open("SUB/T.FRT"));
    EXPECT_TRUE(same_tree(folder_tree(folder.dir), before));
}
#endif
