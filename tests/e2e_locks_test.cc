// Two runs at once on one file. A run that reads a file while another
// writes it in place waits for that run and then reads its new bytes whole,
// never the old ones nor a mix; two runs that patch the game file take
// turns. The writer is held up with its lock taken, by the fault library,
// until the test has seen the other run wait and lets it go on. And a run
// that waits for a lock holds no other meanwhile.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_journal.h"
#include "e2e_safety.h"
#include "e2e_texts.h"

namespace {

// Where the writer is held up. At its read of the game file's table, a
// patch from a text file already holds the lock it keeps to the end of
// its write. Before its journal is made, only the reader's own lock keeps
// it out. At its write, the journal whole, a reader that comes upon the
// journal must wait too, and must not take it for that of a run cut short.
struct hold {
    const char* name;
    const char* call;
    int at;  // the counted call of `call` that waits
    bool journal;
    bool at_read;  // only for a writer that reads the table it patches
};

const hold HOLDS[] = {
    {"held at its read of the table", "pread", 1, false, true},
    {"held before its journal", "open", 7, false, false},
    {"held at its write", "pwrite", 2, true, false},
};

struct race {
    const char* name;
    file_map before;  // besides the game file
    args_list writer;
    std::string target;  // the file the writer writes in place
    bool linked;         // a second name, which keeps it written in place
    args_list reader;
    bool reads_table = false;  // the writer patches the table it reads
};

void PrintTo(const race& r, std::ostream* os)
{
    *os << r.name;
}

const std::string BIN = bin_file(reversed_table());
// Entry 4 is in TEXT_PATCH too: the order of the two patches shows.
const std::string OTHER_PATCH =
    crlf(TEXT_HEADER + "$4\n7 6 5 4 3 2 1\n\n$9\n9 9 9 9 9 9 9\n\n");

const race RACES[] = {
    {"game_read_while_pt_patches",
     {{"T.FRT", TEXT_PATCH}},
     {"-pt", "t"},
     "doom.exe",
     false,
     {"-rt", "x"},
     true},
    {"game_read_while_pb_patches",
     {{"T.FRB", BIN}},
     {"-pb", "t"},
     "doom.exe",
     false,
     {"-rt", "x"}},
    {"text_read_while_e_appends",
     {{"T.FRT", TEXT_PATCH}},
     {"-e", "t", "0", "9"},
     "T.FRT",
     true,
     {"-ct", "t", "u"}},
    {"binary_read_while_rb_rewrites",
     {{"T.FRB", BIN}},
     {"-rb", "t"},
     "T.FRB",
     true,
     {"-pb", "t"}},
    {"game_patched_while_pt_patches",
     {{"A.FRT", TEXT_PATCH}, {"B.FRT", OTHER_PATCH}},
     {"-pt", "a"},
     "doom.exe",
     false,
     {"-pt", "b"},
     true},
};

#ifdef FAULT_INJECT_LIB
// Puts the race's files in the folder.
void set_up(const scratch& folder, const race& r)
{
    fill(folder, r.before);
    if (r.linked &&
        ::link(folder.path(r.target).c_str(), folder.path("L").c_str()) != 0)
        throw std::runtime_error("cannot link " + r.target);
}

struct in_turn {
    run_result writer;
    run_result reader;
    file_map tree;
};

// The two runs one after the other.
in_turn one_after_the_other(const race& r, bool writer_first)
{
    scratch folder;
    set_up(folder, r);
    in_turn done;
    if (writer_first)
        done.writer = run_quillorn(folder, r.writer);
    done.reader = run_quillorn(folder, r.reader);
    if (!writer_first)
        done.writer = run_quillorn(folder, r.writer);
    done.tree = folder_tree(folder.dir);
    return done;
}

// Holds the run up at the call `h` names until the file "go" of `side` is
// made; the file "held" there is made as it begins to wait.
run_setup held_at(const hold& h, const scratch& side)
{
    return with_fault({std::string("CALL=") + h.call,
                       "AT=" + std::to_string(h.at), "DELAY=30000",
                       "DELAY_NOTE=" + side.path("held"),
                       "RELEASE=" + side.path("go")});
}

// Waits, ten seconds at most, for the file at `path`, made by the run
// `pid`; false if the run ends first.
bool wait_for_note(const std::string& path, int pid)
{
    struct stat st {};
    for (int tries = 0; tries < 2000; ++tries) {
        if (::lstat(path.c_str(), &st) == 0)
            return true;
        if (has_ended(pid))
            return false;
        ::usleep(5000);
    }
    return false;
}

// Another process holds a lock on the file that keeps out a reader's.
bool locked_by_another(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool taken =
        fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0)
        ::close(fd);
    return taken;
}
#endif

std::string waiting_for(const std::string& name)
{
    return "WARNING: Waiting for another run to finish with " + name + "\n";
}

class Race : public testing::TestWithParam<race> {};

}  // namespace

TEST_P(Race, OtherRunWaitsAndSeesTheWholeWrite)
{
    SKIP_IF_LAUNCHED("the fault library and /proc/locks are the Linux "
                     "program's");
#ifndef FAULT_INJECT_LIB
    GTEST_SKIP() << "no fault library holds the writer up";
#else
    const race& r = GetParam();
    in_turn expected = one_after_the_other(r, true);
    ASSERT_EQ(expected.writer.status, 0) << expected.writer.err;
    ASSERT_EQ(expected.reader.status, 0) << expected.reader.err;
    ASSERT_FALSE(same_tree(one_after_the_other(r, false).tree, expected.tree))
        << "the order of the runs would not show";
    for (const hold& h : HOLDS) {
        if (h.at_read && !r.reads_table)
            continue;
        SCOPED_TRACE(h.name);
        scratch folder;
        set_up(folder, r);
        scratch side;
        background_run writer;
        start_quillorn(writer, folder, r.writer, held_at(h, side));
        ASSERT_TRUE(wait_for_note(side.path("held"), writer.pid))
            << "the writer was never held up";
        EXPECT_TRUE(locked_by_another(folder.path(r.target)));
        ASSERT_EQ(folder.exists(journal_name(folder.path(r.target))),
                  h.journal);
        file_map held = folder_tree(folder.dir);
        background_run reader;
        run_setup limited;
        limited.in_child = [] { ::alarm(20); };
        start_quillorn(reader, folder, r.reader, limited);
        EXPECT_TRUE(wait_until_blocked(reader.pid, folder.path(r.target)))
            << "the other run did not wait";
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), held));
        side.write("go", "");
        run_result w = finish(writer);
        run_result o = finish(reader);
        EXPECT_EQ(w.status, 0) << w.err << "signal " << w.signal;
        EXPECT_EQ(w.out, expected.writer.out);
        EXPECT_EQ(w.err, "");
        EXPECT_EQ(o.status, 0) << o.err << "signal " << o.signal;
        EXPECT_EQ(o.out, expected.reader.out);
        EXPECT_EQ(o.err, waiting_for(r.target));
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected.tree));
    }
#endif
}

// A run that writes a file puts back, under the lock it writes under, the
// journal that a run cut short left: the lock stays taken from there to
// its commit, and another run that comes meanwhile waits for it.
TEST(Locks, RollbackKeepsTheWritersLock)
{
    SKIP_IF_LAUNCHED("the fault library and /proc/locks are the Linux "
                     "program's");
#ifndef FAULT_INJECT_LIB
    GTEST_SKIP() << "no fault library holds the writer up";
#else
    const args_list append = {"-e", "t", "0", "9"};
    const outcome plain = run_in_folder({{"T.FRT", TEXT_PATCH}}, append);
    const std::string read =
        run_in_folder({{"T.FRT", plain.tree.at("T.FRT")}}, {"-ct", "t", "u"})
            .tree.at("U.FRB");
    scratch folder;
    set_up(folder, {"",
                    {{"T.FRT", noise(TEXT_PATCH.size() + 5, 9)}},
                    append,
                    "T.FRT",
                    true,
                    {}});
    folder.write(
        journal_at(folder, "T.FRT"),
        journal_of(folder.path("T.FRT"), TEXT_PATCH.size(), 0, TEXT_PATCH));
    scratch side;
    // The rollback reads the file once; the next read looks for its end.
    background_run writer;
    start_quillorn(writer, folder, append,
                   with_fault({"CALL=pread", "AT=2", "FILE=T\\.FRT$",
                               "DELAY=30000", "DELAY_NOTE=" + side.path("held"),
                               "RELEASE=" + side.path("go")}));
    ASSERT_TRUE(wait_for_note(side.path("held"), writer.pid))
        << "the writer was never held up";
    EXPECT_EQ(folder.read("T.FRT"), TEXT_PATCH);
    EXPECT_TRUE(locked_by_another(folder.path("T.FRT")));
    background_run reader;
    run_setup limited;
    limited.in_child = [] { ::alarm(20); };
    start_quillorn(reader, folder, {"-ct", "t", "u"}, limited);
    EXPECT_TRUE(wait_until_blocked(reader.pid, folder.path("T.FRT")))
        << "the other run did not wait";
    side.write("go", "");
    run_result w = finish(writer);
    run_result o = finish(reader);
    EXPECT_EQ(w.status, 0) << w.err << "signal " << w.signal;
    EXPECT_EQ(w.out, plain.result.out);
    EXPECT_EQ(w.err, undone("T.FRT"));
    EXPECT_EQ(o.status, 0) << o.err << "signal " << o.signal;
    EXPECT_EQ(o.err, waiting_for("T.FRT"));
    EXPECT_EQ(folder.read("T.FRT"), plain.tree.at("T.FRT"));
    EXPECT_TRUE(folder.read("U.FRB") == read);
#endif
}

INSTANTIATE_TEST_SUITE_P(Locks, Race, testing::ValuesIn(RACES),
                         [](const testing::TestParamInfo<race>& info) {
                             return std::string(info.param.name);
                         });

// A run that waits for the lock of the file it writes holds none on the
// game file meanwhile, which it read before: a patch run goes on, and the
// output is made from the table as it was.
TEST(Locks, RunThatWaitsHoldsNoLockOnTheGameFile)
{
    SKIP_IF_LAUNCHED("/proc/locks shows the Linux program's locks");
    struct row {
        args_list args;
        std::string target;
        file_map before;
    };
    const row rows[] = {
        {{"-e", "t", "0", "9"},
         "T.FRT",
         {{"T.FRT", TEXT_PATCH}, {"P.FRT", OTHER_PATCH}}},
        {{"-rb", "t"}, "T.FRB", {{"T.FRB", BIN}, {"P.FRT", OTHER_PATCH}}},
    };
    const args_list patch_args = {"-pt", "p"};
    run_setup limited;
    limited.in_child = [] { ::alarm(20); };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        scratch one_by_one;
        fill(one_by_one, r.before);
        run_quillorn(one_by_one, r.args);
        run_quillorn(one_by_one, patch_args);
        scratch folder;
        fill(folder, r.before);
        held_lock lock(folder.path(r.target));
        background_run writer;
        start_quillorn(writer, folder, r.args, limited);
        ASSERT_TRUE(wait_until_blocked(writer.pid, folder.path(r.target)));
        background_run patch;
        start_quillorn(patch, folder, patch_args, limited);
        EXPECT_FALSE(wait_until_blocked(patch.pid, folder.path("doom.exe")))
            << "the patch run waited for the other";
        lock.release();
        run_result p = finish(patch);
        run_result w = finish(writer);
        EXPECT_EQ(p.status, 0) << p.err << "signal " << p.signal;
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(w.status, 0) << w.err << "signal " << w.signal;
        EXPECT_EQ(w.err, waiting_for(r.target));
        EXPECT_TRUE(
            same_tree(folder_tree(folder.dir), folder_tree(one_by_one.dir)));
    }
}

#ifdef FAULT_INJECT_LIB
// A wait for a lock that ends in a failure of the lock ends the run, which
// never goes on unlocked. Every attempt is refused as the lock being taken,
// so the run waits, and then its wait fails too. A patch run unlocks
// nothing before its end, so only the wait can fail it.
TEST(Locks, FailedWaitEndsTheRun)
{
    SKIP_IF_LAUNCHED("the fault library is the Linux program's");
    run_setup setup = with_fault({"CALL=flock", "AT=1", "STICKY=1",
                                  "ERRNO=" + std::to_string(EWOULDBLOCK)});
    const file_map before = {{"T.FRT", TEXT_PATCH}};
    outcome o = run_in_folder(before, {"-pt", "t"}, setup);
    EXPECT_EQ(o.result.status, 255) << "signal " << o.result.signal;
    EXPECT_EQ(o.result.out, "");
    EXPECT_EQ(o.result.err,
              waiting_for("T.FRT") +
                  "Error: read_text_file(): Cannot lock T.FRT!\n");
    EXPECT_TRUE(same_tree(o.tree, tree_before(before)));
}
#endif
