// The temporary files that runs cut short leave: the next run that writes
// their file and lists its folder to find it removes those it can tell for
// its own leftovers by their names, and nothing else; a run that finds its
// file by name lists nothing and removes nothing; one that could not be
// taken leaves none; and one that another run took for a leftover before
// its lock is given up for another name.
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "e2e_texts.h"

namespace {

// The end of a leftover's name: the twelve characters a run draws at
// random, and the extension.
const std::string DRAWN = "-0123456789az.tmp";

// Names of 250 bytes: a temporary name begins with 238 of them, fewer
// where that would cut a character of UTF-8, none where no character
// begins before. Their extension is in mixed case, so that the run lists
// the folder to find them.
const std::string LONG = std::string(246, 'A') + ".Frt";
const std::string CUT_IN_A_CHARACTER =
    std::string(237, 'A') + "\xc3\x89" + std::string(7, 'A') + ".Frt";
const std::string ALL_CONTINUATION = std::string(246, '\x80') + ".Frt";

std::string upper(std::string name)
{
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

}  // namespace

// A leftover is one of this user's or of the file's owner, a plain file,
// named for this file with characters that a run draws. The run that
// writes T.frt as T.FRT lists the folder, and finds the leftovers there.
TEST(Leftovers, OnlyTheFilesOwnAreRemoved)
{
    SKIP_IF_LAUNCHED("POSIX names, owners and FIFOs");
    struct row {
        const char* name;
        std::string file;  // what the run writes, by this operand
        std::string operand;
        std::string planted;
        bool removed;
        std::function<void(const std::string&)> make;  // a file by default
        bool root = false;                             // `make` needs root
        bool exists = true;                            // `file` is there
    };
    const auto fifo = [](const std::string& path) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    // The file's owner's, with T.frt beside it.
    const auto owners = [](const std::string& path) {
        ASSERT_EQ(::close(::creat(path.c_str(), 0600)), 0);
        ASSERT_EQ(::chown(path.c_str(), 61234, 61234), 0);
        std::string file = path.substr(0, path.rfind('/')) + "/T.frt";
        ASSERT_EQ(::chown(file.c_str(), 61234, 61234), 0);
    };
    const auto others = [](const std::string& path) {
        ASSERT_EQ(::close(::creat(path.c_str(), 0600)), 0);
        ASSERT_EQ(::chown(path.c_str(), 61234, 61234), 0);
    };
    const row rows[] = {
        {"its own", "T.frt", "t", "T.frt" + DRAWN, true, nullptr},
        {"its own, of a file the run makes", "T.FRT", "t", "T.FRT" + DRAWN,
         true, nullptr, false, false},
        {"its own, the file found by name", "T.FRT", "t", "T.FRT" + DRAWN,
         false, nullptr},
        {"its own, the file found in lower case", "t.frt", "t", "t.frt" + DRAWN,
         false, nullptr},
        {"named in another case", "T.frt", "t", "T.FRT" + DRAWN, false,
         nullptr},
        {"drawn from other characters, first", "T.frt", "t",
         "T.frt-A123456789az.tmp", false, nullptr},
        {"drawn from other characters, last", "T.frt", "t",
         "T.frt-0123456789aZ.tmp", false, nullptr},
        {"of another file", "T.frt", "t", "U.frt" + DRAWN, false, nullptr},
        {"without its dash", "T.frt", "t", "T.frt_0123456789az.tmp", false,
         nullptr},
        {"of another extension", "T.frt", "t", "T.frt-0123456789az.tmq", false,
         nullptr},
        {"a FIFO", "T.frt", "t", "T.frt" + DRAWN, false, fifo},
        {"another user's", "T.frt", "t", "T.frt" + DRAWN, false, others, true},
        {"of the file's owner, another user", "T.frt", "t", "T.frt" + DRAWN,
         true, owners, true},
        {"of a long name", LONG, upper(LONG), LONG.substr(0, 238) + DRAWN, true,
         nullptr},
        {"of a long name, cut before a character", CUT_IN_A_CHARACTER,
         upper(CUT_IN_A_CHARACTER), CUT_IN_A_CHARACTER.substr(0, 237) + DRAWN,
         true, nullptr},
        {"of a long name with no character begun", ALL_CONTINUATION,
         upper(ALL_CONTINUATION), DRAWN, true, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.root && ::geteuid() != 0)
            continue;
        scratch folder;
        if (r.exists)
            fill(folder, {{r.file, OLD_TEXT}});
        else
            fill(folder, {});
        if (r.make)
            r.make(folder.path(r.planted));
        else
            folder.write(r.planted, "cut short\r\n");
        run_result result = run_quillorn(folder, {"-rt", r.operand});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, retrieved(upper(r.file)));
        EXPECT_EQ(result.err, "");
        struct stat st {};
        EXPECT_EQ(::lstat(folder.path(r.planted).c_str(), &st) != 0, r.removed);
        EXPECT_NE(folder.read(r.file), OLD_TEXT);
    }
}

#ifdef FAULT_INJECT_LIB
// A temporary file made but not locked is no run's: it goes at once, and
// the run says it has no room, without a stray name. One whose handle
// cannot be looked at is known by the name it was made under a moment
// ago, and the run goes on as without the fault.
TEST(Leftovers, TemporaryFileIsTakenOrGoesAtOnce)
{
    SKIP_IF_LAUNCHED("the fault library");
    const file_map before = {{"T.FRT", OLD_TEXT}};
    const outcome plain = run_in_folder(before, {"-rt", "t"});
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    struct row {
        const char* name;
        std::vector<std::string> fault;
        int status;
        std::string out;
        std::string err;
        file_map tree;
    };
    const row rows[] = {
        // The game file is locked and let go twice, then T.FRT is locked.
        {"not locked",
         {"CALL=flock", "AT=6"},
         255,
         "",
         "Error: file_open(): Cannot create a temporary file beside T.FRT!\n",
         tree_before(before)},
        {"its handle not looked at",
         {"CALL=fstat", "AT=1", "FILE=-[0-9a-z]{12}\\.tmp$"},
         0,
         plain.result.out,
         "",
         plain.tree},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const outcome got =
            run_in_folder(before, {"-rt", "t"}, with_fault(r.fault));
        EXPECT_EQ(got.result.status, r.status);
        EXPECT_EQ(got.result.out, r.out);
        EXPECT_EQ(got.result.err, r.err);
        EXPECT_TRUE(same_tree(got.tree, r.tree));
    }
}
#endif

#ifdef FAULT_INJECT_LIB
// Another run may take a temporary file for a leftover in the moment
// between its making and its lock, and remove it while it holds the lock
// itself; someone may put another file under the name too. The run then
// tries another name, and leaves the file put there alone.
TEST(Leftovers, TakenForOneBeforeItIsLocked)
{
    SKIP_IF_LAUNCHED("the fault library");
    const file_map before = {{"T.FRT", OLD_TEXT}};
    const outcome plain = run_in_folder(before, {"-rt", "t"});
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    for (bool put_anew : {false, true}) {
        SCOPED_TRACE(put_anew ? "another file put under its name" : "removed");
        scratch folder;
        fill(folder, before);
        scratch side;
        background_run run;
        // The run is held just before it locks its temporary file.
        start_quillorn(
            run, folder, {"-rt", "t"},
            with_fault({"CALL=flock", "AT=1", "FILE=-[0-9a-z]{12}\\.tmp$",
                        "DELAY=20000", "DELAY_NOTE=" + side.path("held"),
                        "RELEASE=" + side.path("go")}));
        ASSERT_TRUE(wait_for(side.path("held"))) << "never held up";
        std::string name;
        for (const auto& [entry, bytes] : folder_tree(folder.dir))
            if (entry.size() > 4 && entry.substr(entry.size() - 4) == ".tmp")
                name = entry;
        ASSERT_FALSE(name.empty());
        held_lock other(folder.path(name));
        ASSERT_EQ(::unlink(folder.path(name).c_str()), 0);
        file_map after = plain.tree;
        if (put_anew) {
            folder.write(name, "theirs");
            after[name] = "theirs";
            other.release();
        }
        side.write("go", "");
        run_result result = finish(run);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, plain.result.out);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), after));
    }
}
#endif
