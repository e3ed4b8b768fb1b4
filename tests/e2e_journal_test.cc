// The rollback journal as the next run finds it: the one a killed run left
// is the bytes that put its file back, one that is broken goes, one that
// names another file is left alone, and none writes a byte it should not.
// And writes in place that signals or faults break into.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

namespace {

std::string le64(std::uint64_t v)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(v >> (8 * i));
    return bytes;
}

// FNV-1a, 64 bits.
std::uint64_t checksum(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : bytes)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h;
}

// The whole journal of the file at `path` as it is now, `old_size` bytes
// long before, with `region` its old bytes at `offset`; `other` names the
// file next to it instead.
std::string journal_of(const std::string& path, std::uint64_t old_size,
                       std::uint64_t offset, const std::string& region,
                       bool other = false)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    std::string bytes = std::string("QLRNJRN\1", 8) + le64(st.st_dev) +
                        le64(st.st_ino + (other ? 1 : 0)) + le64(old_size) +
                        le64(offset) + le64(region.size()) + region;
    return bytes + le64(checksum(bytes));
}

// Bytes that no text or table is: what a run cut short left in the file.
std::string noise(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245U + 12345U;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

std::string undone(const std::string& name)
{
    return "WARNING: A run cut short was undone: " + name +
           " has its old bytes back\n";
}

std::string left_alone(const std::string& name)
{
    return "WARNING: " + name +
           "-journal was left alone: this run may not roll it back\n";
}

const std::string HALF_PATCHED = game_with_table(flipped_table());

// The journal of doom.exe that a patch run leaves once it is whole: the
// old table, over which the run had begun to write the flipped one.
std::string game_journal(const scratch& folder)
{
    return journal_of(folder.path("doom.exe"), 580391, GAME_TABLE_OFFSET,
                      fixture_table());
}

}  // namespace

// Every run first looks for journals in the game's folder. A whole one is
// rolled back, length and all, and goes; one that is not whole goes
// without a word, the file as it is; one that names another file stays,
// and so does its file.
TEST(Journal, FoundInTheGameFolder)
{
    SKIP_IF_LAUNCHED("a journal made here names a POSIX file");
    const std::string big_old = noise(100000, 1);
    const std::string big_now = noise(70000, 2);
    struct row {
        const char* name;
        std::string file;  // the file the journal stands beside
        std::string now;   // what that file holds
        std::function<std::string(const scratch&)> journal;
        const char* journal_name;  // beside `file` unless given
        std::string after;         // what `file` holds after the run
        bool journal_stays;
        std::string err;
        // Done to the folder once the journal is there.
        std::function<void(const scratch&)> then = nullptr;
        bool root = false;  // `then` needs root
    };
    const std::string whole_err = undone("doom.exe");
    // Other owners need root.
    const auto owned = [](const scratch& f, bool file_too) {
        ASSERT_EQ(::chown(f.path("doom.exe-journal").c_str(), 61234, 61234), 0);
        if (file_too) {
            ASSERT_EQ(::chown(f.path("doom.exe").c_str(), 61234, 61234), 0);
        }
    };
    const auto whole = [](const scratch& f) { return game_journal(f); };
    const row rows[] = {
        {"whole", "doom.exe", HALF_PATCHED, whole, nullptr, fixture_game_file(),
         false, whole_err},
        {"whole, the file grown", "doom.exe", HALF_PATCHED + "grown", whole,
         nullptr, fixture_game_file(), false, whole_err},
        {"whole, of a file of one letter, in more than one piece", "T", big_now,
         [&big_old](const scratch& f) {
             return journal_of(f.path("T"), big_old.size(), 0, big_old);
         },
         nullptr, big_old, false, undone("T")},
        {"with a checksum that does not match", "doom.exe", HALF_PATCHED,
         [](const scratch& f) {
             std::string j = game_journal(f);
             j.back() ^= 1;
             return j;
         },
         nullptr, HALF_PATCHED, false, ""},
        {"of another version", "doom.exe", HALF_PATCHED,
         [](const scratch& f) {
             std::string j = game_journal(f);
             j[7] = 2;
             return j;
         },
         nullptr, HALF_PATCHED, false, ""},
        {"cut short in its checksum", "doom.exe", HALF_PATCHED,
         [](const scratch& f) {
             std::string j = game_journal(f);
             return j.substr(0, j.size() - 1);
         },
         nullptr, HALF_PATCHED, false, ""},
        {"with bytes after its checksum", "doom.exe", HALF_PATCHED,
         [](const scratch& f) { return game_journal(f) + "more"; }, nullptr,
         HALF_PATCHED, false, ""},
        {"cut short in its header", "doom.exe", HALF_PATCHED,
         [](const scratch& f) { return game_journal(f).substr(0, 47); },
         nullptr, HALF_PATCHED, false, ""},
        {"of another file", "doom.exe", HALF_PATCHED,
         [](const scratch& f) {
             return journal_of(f.path("doom.exe"), 580391, GAME_TABLE_OFFSET,
                               fixture_table(), true);
         },
         nullptr, HALF_PATCHED, true, left_alone("doom.exe")},
        {"named for no file", "doom.exe", HALF_PATCHED, whole, "-journal",
         HALF_PATCHED, true, ""},
        {"with a second name", "doom.exe", HALF_PATCHED, whole, nullptr,
         HALF_PATCHED, true, left_alone("doom.exe"),
         [](const scratch& f) {
             ASSERT_EQ(::link(f.path("doom.exe-journal").c_str(),
                              f.path("J").c_str()),
                       0);
         }},
        {"of the file's owner, another user", "doom.exe", HALF_PATCHED, whole,
         nullptr, fixture_game_file(), false, whole_err,
         [&owned](const scratch& f) { owned(f, true); }, true},
        {"of another user", "doom.exe", HALF_PATCHED, whole, nullptr,
         HALF_PATCHED, true, left_alone("doom.exe"),
         [&owned](const scratch& f) { owned(f, false); }, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.root && ::geteuid() != 0)
            continue;
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        folder.write(r.file, r.now);
        std::string journal =
            r.journal_name != nullptr ? r.journal_name : r.file + "-journal";
        const std::string bytes = r.journal(folder);
        ASSERT_FALSE(bytes.empty());
        folder.write(journal, bytes);
        if (r.then)
            r.then(folder);
        run_result result = run_quillorn(folder, {"-rb", "u"});
        const std::string game = folder.read("doom.exe");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, retrieved("U.FRB"));
        EXPECT_EQ(result.err, r.err);
        EXPECT_TRUE(folder.read(r.file) == r.after);
        // The table is read once the journal is rolled back.
        EXPECT_TRUE(folder.read("U.FRB") ==
                    bin_file(game.substr(GAME_TABLE_OFFSET, GAME_TABLE_SIZE)));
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
    const std::string refused = "Error: file_open(): Cannot write SUB/T.FRT! "
                                "A journal beside it was left alone.\n";
    struct row {
        const char* name;
        args_list args;
        bool other;
        int status;
        std::string out;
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
         left_alone("SUB/T.FRT") +
             "Error: .FORVERSION field not found in SUB/T.FRT\n",
         "half new"},
        {"of another file, written",
         {"-rt", "sub/t"},
         true,
         255,
         "",
         left_alone("SUB/T.FRT") + refused,
         "half new"},
        {"of another file, added to",
         {"-e", "sub/t", "0", "1"},
         true,
         255,
         "",
         left_alone("SUB/T.FRT") + refused,
         "half new"},
        {"of another file, beside the game's too",
         {"-rt", "sub/t"},
         true,
         255,
         "",
         left_alone("doom.exe") + left_alone("SUB/T.FRT") + refused,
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
        folder.write("SUB/T.FRT-journal", bytes);
        if (r.game_too)
            folder.write("doom.exe-journal",
                         journal_of(folder.path("doom.exe"), 580391,
                                    GAME_TABLE_OFFSET, fixture_table(), true));
        run_result result = run_quillorn(folder, r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(folder.read("SUB/T.FRT"), r.after);
        EXPECT_EQ(folder.exists("SUB/T.FRT-journal"), r.other);
    }
}

// A journal of the user's own whose file is gone, in a folder other than
// the game's, goes when that file is written anew.
TEST(Journal, WithoutItsFileElsewhereGoes)
{
    SKIP_IF_LAUNCHED("POSIX owners");
    scratch folder;
    fill(folder, {});
    folder.write("SUB/T.FRT-journal", "cut short\r\n");
    run_result result = run_quillorn(folder, {"-rt", "sub/t"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, retrieved("SUB/T.FRT"));
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(folder.exists("SUB/T.FRT-journal"));
    EXPECT_EQ(folder.read("SUB/T.FRT"),
              run_in_folder({}, {"-rt", "t"}).tree["T.FRT"]);
}

// A journal whose run finishes while this one waits for the file's lock
// is gone once it has the lock: there is nothing to roll back.
TEST(Journal, GoneWhileTheRunWaits)
{
    SKIP_IF_LAUNCHED("a journal made here names a POSIX file");
    scratch folder;
    fill(folder, {{"SUB/T.FRT", OLD_TEXT}});
    folder.write(
        "SUB/T.FRT-journal",
        journal_of(folder.path("SUB/T.FRT"), TEXT_PATCH.size(), 0, TEXT_PATCH));
    held_lock lock(folder.path("SUB/T.FRT"));
    background_run run;
    start_quillorn(run, folder, {"-rt", "sub/t"});
    ASSERT_TRUE(wait_until_open(run.pid, folder.path("SUB/T.FRT")));
    ASSERT_EQ(::unlink(folder.path("SUB/T.FRT-journal").c_str()), 0);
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
    {"rewrite, checksum past the buffer",
     {"-rt", "t"},
     "T.FRT",
     noise((1 << 16) - 48 - 4, 4),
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
        EXPECT_FALSE(folder.exists(c.file + "-journal"));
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
        const std::string journal = c.file + "-journal";
        ASSERT_NE(folder.read(c.file), c.old);
        EXPECT_TRUE(folder.read(journal) ==
                    journal_of(folder.path(c.file), c.old.size(), c.offset,
                               c.old.substr(c.offset, c.length)));
        run_result next = run_quillorn(folder, {"-rb", "u"});
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.err, undone(c.file));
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
        // The journal cannot be made.
        {IN_PLACE[0], {"CALL=open", "AT=5"}},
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
        EXPECT_FALSE(folder.exists(r.c.file + "-journal"));
    }
}

// A rollback that cannot be read, written, flushed or committed ends the
// run before it reads the game file, and a journal that is still needed
// stays for the next run, which puts the table back. So does the removal
// of a journal cut short.
TEST(Journal, FailedRollBackEndsTheRun)
{
    SKIP_IF_LAUNCHED("the fault library");
    struct row {
        std::vector<std::string> fault;
        std::string err;
        bool journal_stays;
        bool cut = false;  // the journal is one byte short
    };
    const std::string cannot = cannot_write("file_open", "doom.exe");
    const std::string unread = "Error: file_open(): Cannot read doom.exe!\n";
    const row rows[] = {
        // The journal's header, then its region.
        {{"CALL=pread", "AT=1"}, unread, true},
        {{"CALL=pread", "AT=2"}, unread, true},
        {{"CALL=pwrite", "AT=1"}, cannot, true},
        {{"CALL=ftruncate", "AT=1"}, cannot, true},
        // The flush of the game file, then that of the folder without the
        // journal.
        {{"CALL=fsync", "AT=1"}, cannot, true},
        {{"CALL=fsync", "AT=2"}, cannot, false},
        {{"CALL=unlink", "AT=1"}, cannot, true},
        {{"CALL=unlink", "AT=1"}, cannot, true, true},
        {{"CALL=fsync", "AT=1"}, cannot, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fault[0] + " " + r.fault[1] + (r.cut ? ", cut" : ""));
        scratch folder;
        folder.write("doom.exe", HALF_PATCHED);
        std::string journal = game_journal(folder);
        if (r.cut)
            journal.pop_back();
        folder.write("doom.exe-journal", journal);
        run_result result =
            run_quillorn(folder, {"-rb", "u"}, with_fault(r.fault));
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.err);
        EXPECT_FALSE(folder.exists("U.FRB"));
        EXPECT_EQ(folder.exists("doom.exe-journal"), r.journal_stays);
        run_result next = run_quillorn(folder, {"-rb", "u"});
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.err,
                  r.journal_stays && !r.cut ? undone("doom.exe") : "");
        EXPECT_TRUE(folder.read("doom.exe") ==
                    (r.cut ? HALF_PATCHED : fixture_game_file()));
        EXPECT_FALSE(folder.exists("doom.exe-journal"));
    }
}

// What a run that writes in place and fails after its journal is whole
// leaves: the old bytes back, or, where they cannot be put back, the
// journal, which the next run puts back; a close that fails after the
// commit is said, over the new bytes.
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
         "WARNING: The old bytes of T.FRT are kept in T.FRT-journal, which the "
         "next run puts back\n" +
             cannot + "write T.FRT!\n",
         "",
         true},
        // The commit: the file cut to its new length and flushed, the
        // journal removed and its folder flushed.
        {{"CALL=ftruncate", "AT=1"},
         cannot + "write T.FRT!\n",
         OLD_TEXT,
         false},
        {{"CALL=fsync", "AT=3"}, cannot + "flush T.FRT!\n", OLD_TEXT, false},
        {{"CALL=unlink", "AT=1"}, cannot + "flush T.FRT!\n", OLD_TEXT, false},
        {{"CALL=fsync", "AT=4"}, cannot + "flush T.FRT!\n", OLD_TEXT, false},
        {{"CALL=close", "AT=2"}, cannot + "close T.FRT!\n", made, false},
        // Where it may only be written, its old bytes cannot be saved.
        {{"CALL=open", "AT=4", "ERRNO=13"},
         cannot_open("T.FRT"),
         OLD_TEXT,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fault[0] + " " + r.fault[1]);
        scratch folder;
        fill(folder, {{"T.FRT", OLD_TEXT}});
        ASSERT_EQ(
            ::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()), 0);
        run_result result =
            run_quillorn(folder, {"-rt", "t"}, with_fault(r.fault));
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(folder.exists("T.FRT-journal"), r.journal_stays);
        if (!r.journal_stays) {
            EXPECT_EQ(folder.read("T.FRT"), r.after);
            continue;
        }
        run_result next = run_quillorn(folder, {"-rb", "u"});
        EXPECT_EQ(next.err, undone("T.FRT"));
        EXPECT_EQ(folder.read("T.FRT"), OLD_TEXT);
        EXPECT_EQ(folder.read("L"), OLD_TEXT);
    }
}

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
        fill(folder, {{"T.FRT", OLD_TEXT}});
        ASSERT_EQ(
            ::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()), 0);
        scratch side;
        const std::string note = side.path("delayed");
        // The flush of the file, its new bytes written.
        background_run run;
        start_quillorn(run, folder, args, delayed("fsync", 3, 1500, note));
        ASSERT_TRUE(wait_for(note)) << "the run was never held up";
        ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
        run_result result = finish(run);
        EXPECT_EQ(result.signal, SIGTERM) << result.status;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(folder.read("T.FRT"), made);
        EXPECT_EQ(folder.read("L"), made);
        EXPECT_FALSE(folder.exists("T.FRT-journal"));
    }
}

// One that comes before a write in place fails waits until the failure
// is dealt with, here by keeping the journal, since the file cannot be
// cut to its old length either: the run ends by it then, and the next run
// puts the old bytes back.
TEST(WriteInPlace, SignalWaitsForTheFailure)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}});
    ASSERT_EQ(::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()),
              0);
    scratch side;
    const std::string note = side.path("delayed");
    // The first write into the file waits; cutting it to length fails.
    background_run run;
    start_quillorn(run, folder, {"-rt", "t"},
                   with_fault({"CALL=pwrite", "AT=2", "DELAY=1500",
                               "DELAY_NOTE=" + note, "ALWAYS=ftruncate:5"}));
    ASSERT_TRUE(wait_for(note)) << "the run was never held up";
    ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
    run_result result = finish(run);
    EXPECT_EQ(result.signal, SIGTERM) << result.status << " " << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "WARNING: The old bytes of T.FRT are kept in "
                          "T.FRT-journal, which the next run puts back\n");
    run_result next = run_quillorn(folder, {"-rb", "u"});
    EXPECT_EQ(next.err, undone("T.FRT"));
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
    run_result reader = run_quillorn(folder, {"-rb", "u"});
    run_result written = finish(writer);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out, retrieved("T.FRT"));
    EXPECT_EQ(reader.status, 0);
    EXPECT_EQ(reader.out, retrieved("U.FRB"));
    EXPECT_EQ(reader.err,
              "WARNING: Waiting for another run to finish with T.FRT\n");
    EXPECT_EQ(folder.read("T.FRT"), made);
    EXPECT_EQ(folder.read("L"), made);
    EXPECT_FALSE(folder.exists("T.FRT-journal"));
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
    fill(folder, {{"SUB/T.FRT", OLD_TEXT}, {"SUB/T.FRT-journal", "cut short"}});
    // The third copies the folder's handle for the journal.
    run_result result = run_quillorn(folder, {"-rt", "sub/t"},
                                     with_fault({"CALL=fcntl", "AT=3"}));
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, cannot_open("SUB/T.FRT"));
    EXPECT_TRUE(same_tree(folder_tree(folder.dir),
                          tree_before({{"SUB/T.FRT", OLD_TEXT},
                                       {"SUB/T.FRT-journal", "cut short"}})));
}
#endif
