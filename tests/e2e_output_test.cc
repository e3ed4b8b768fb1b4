// Which way a patch file is written: replaced by a new file or written in
// place, and where an append begins.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "e2e_texts.h"
#include "game_fixture.h"

// Makes the folders on the way to `name`, by making it and taking it away.
static void make_folder_of(const scratch& f, const std::string& name)
{
    f.write(name, "");
    if (::unlink(f.path(name).c_str()) != 0)
        throw std::runtime_error("cannot make the folder of " + name);
}

static void hard_link(const scratch& f, const std::string& from,
                      const std::string& to)
{
    if (::link(f.path(from).c_str(), f.path(to).c_str()) != 0)
        throw std::runtime_error("cannot link " + from);
}

// A file with another name is written in place, so that both names get the
// new bytes, only where no one else may write its folder; elsewhere it is
// replaced and its other name keeps the old bytes.
TEST(Output, HardLinkedFileByWhoMayWriteItsFolder)
{
    SKIP_IF_LAUNCHED("POSIX permission bits of folders");
    const std::string table = bin_file(fixture_table());
    auto linked_in = [](mode_t mode) {
        run_setup setup;
        setup.prepare = [mode](const scratch& f) {
            if (::link(f.path("T.FRB").c_str(), f.path("L").c_str()) != 0 ||
                ::chmod(f.dir.c_str(), mode) != 0)
                throw std::runtime_error("cannot link T.FRB");
        };
        return setup;
    };
    check_case({"others may enter it",
                {"-rb", "t"},
                {{"T.FRB", "old"}},
                0,
                retrieved("T.FRB"),
                "",
                {{"T.FRB", table}, {"L", table}}},
               linked_in(0755));
    check_case({"its group may write it",
                {"-rb", "t"},
                {{"T.FRB", "old"}},
                0,
                retrieved("T.FRB"),
                "WARNING: T.FRB had other links, which keep its old bytes\n",
                {{"T.FRB", table}, {"L", "old"}}},
               linked_in(0770));
}

// The end of a file of one byte is that byte, whatever it is.
TEST(Output, AppendAfterOneByte)
{
    const std::vector<std::string> args = {"-e", "t", "3", "4"};
    scratch alone;
    alone.write("doom.exe", fixture_game_file());
    (void)run_quillorn(alone, args);
    const std::string added = alone.read("T.FRT");
    const std::pair<std::string, std::string> rows[] = {
        {"x", "x\r\n"},
        {"\n", "\n"},
    };
    for (const auto& [old, kept] : rows)
        check_case({"old file " + old,
                    args,
                    {{"T.FRT", old}},
                    0,
                    appended(3, 4, "T.FRT"),
                    "",
                    {{"T.FRT", kept + added}}});
}

// Where no file can be made beside the name, a new file is refused as a
// rewrite is, and the folder is left as it was; where that folder cannot
// even be looked at then, its name is what cannot be opened.
TEST(Output, NewFileWhereNoneCanBeMade)
{
    SKIP_IF_LAUNCHED("POSIX permission bits");
    const std::string no_room = "Error: file_open(): Cannot create a temporary "
                                "file beside SUB/T.FRT!\n";
    auto run = []([[maybe_unused]] const std::vector<std::string>& fault) {
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        folder.write("sub/x", "");
        run_setup setup;
#ifdef FAULT_INJECT_LIB
        if (!fault.empty())
            setup = with_fault(fault);
#endif
        // Made read-only, which also takes from root the power to write
        // past permission bits.
        setup.read_only = {"sub/x"};
        EXPECT_EQ(::chmod(folder.path("sub").c_str(), 0555), 0);
        run_result r = run_quillorn(folder, {"-rt", "sub/t"}, setup);
        EXPECT_EQ(::chmod(folder.path("sub").c_str(), 0755), 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(folder.files().size(), 2U);
        return r.err;
    };
    EXPECT_EQ(run({}), no_room);
#ifdef FAULT_INJECT_LIB
    SKIP_IF_LAUNCHED("the fault library");
    // The last look at a folder is the one after the failed creation.
    scratch side;
    const std::string folders = "FILE=^/$";
    EXPECT_EQ(run({"CALL=fstat", folders, "AT=0", "COUNT=" + side.path("n")}),
              no_room);
    const std::string last = "AT=" + side.read("n");
    EXPECT_EQ(run({"CALL=fstat", folders, last}),
              "Error: file_open(): Cannot open SUB/T.FRT!\n");
#endif
}

// A file with a name in another folder is replaced, since a journal beside
// one name would not be found by the other: that name keeps the old bytes,
// whichever of the two is written.
TEST(Output, LinkInAnotherFolderKeepsTheOldBytes)
{
    SKIP_IF_LAUNCHED("hard links");
    const std::string table = bin_file(fixture_table());
    struct row {
        std::string written;  // on the disk
        std::string arg;      // as the command names it
        std::string other;
    };
    const row rows[] = {
        {"SUB/T.FRB", "sub/t", "L.FRB"},
        {"T.FRB", "t", "SUB/L.FRB"},
        {"A/T.FRB", "a/t", "B/L.FRB"},
    };
    for (const row& r : rows) {
        run_setup setup;
        setup.prepare = [&r](const scratch& f) {
            make_folder_of(f, r.other);
            hard_link(f, r.written, r.other);
        };
        check_case({r.written + " and " + r.other,
                    {"-rb", r.arg},
                    {{r.written, "old"}},
                    0,
                    retrieved(r.written),
                    "WARNING: " + r.written +
                        " had other links, which keep its old bytes\n",
                    {{r.written, table}, {r.other, "old"}}},
                   setup);
    }
}

// The game file is written in place whatever its links: with a name in
// another folder, where its journal would not be found, it is refused
// before anything is written; with a second name beside it, both names
// get the new table.
TEST(Output, GameFileLinkedElsewhereIsRefused)
{
    SKIP_IF_LAUNCHED("hard links");
    const std::string patch = bin_file(reversed_table());
    const std::string game = fixture_game_file();
    const std::string patched_game = game_with_table(reversed_table());
    struct row {
        std::string link;
        int status;
        std::string out;
        std::string err;
        std::string after;
        bool read_only = false;
    };
    const row rows[] = {
        {"SUB/G.EXE", 255, "",
         "Error: write_frame_table(): Cannot write doom.exe! It has links in "
         "other folders, where its journal could not be found.\n",
         game},
        {"G.EXE", 0, patched("U.FRB"), "", patched_game},
        // One that may not be written is refused as such first.
        {"SUB/G.EXE", 255, "", cannot_open("doom.exe"), game, true},
    };
    for (const row& r : rows) {
        run_setup setup;
        if (r.read_only)
            setup.read_only = {"doom.exe"};
        setup.prepare = [&r](const scratch& f) {
            make_folder_of(f, r.link);
            hard_link(f, "doom.exe", r.link);
        };
        check_case({r.link,
                    {"-pb", "u"},
                    {{"U.FRB", patch}},
                    r.status,
                    r.out,
                    r.err,
                    {{"doom.exe", r.after}, {r.link, r.after}}},
                   setup);
    }
}

#ifdef FAULT_INJECT_LIB
// A game file with a second name, whose folder cannot be listed to count
// its links there, is refused as a file that cannot be written, not as one
// whose links the system would not count.
TEST(Output, GameFileWhoseLinksCannotBeCountedIsRefused)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string game = fixture_game_file();
    // The seventh open is the folder's, for its listing.
    run_setup setup = with_fault({"CALL=open", "AT=7", "ERRNO=24"});
    setup.prepare = [](const scratch& f) { hard_link(f, "doom.exe", "G.EXE"); };
    check_case({"the listing fails",
                {"-pb", "u"},
                {{"U.FRB", bin_file(reversed_table())}},
                255,
                "",
                "Error: write_frame_table(): Cannot write doom.exe!\n",
                {{"doom.exe", game}, {"G.EXE", game}}},
               setup);
}

// An append that starts over on a file put under its name meanwhile joins
// its entries to that file's end with one CR LF where that end is no line
// break, and with none where it is one, whatever the first file ended in.
TEST(Output, AppendStartsOverWithOneLineBreak)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string breaks = crlf(TEXT_HEADER + "$0\n1\n");
    const std::string none = breaks.substr(0, breaks.size() - 2);
    const args_list args = {"-e", "t", "2", "5"};
    const std::pair<std::string, std::string> rows[] = {
        {none, none},
        {none, breaks},
        {breaks, none},
    };
    for (const auto& [old, replacement] : rows) {
        SCOPED_TRACE(old.size() < breaks.size() ? "from none" : "from a break");
        SCOPED_TRACE(replacement.size() < breaks.size() ? "onto none"
                                                        : "onto a break");
        const std::string made =
            run_in_folder({{"T.FRT", replacement}}, args).tree["T.FRT"];
        scratch folder;
        fill(folder, {{"T.FRT", old}, {"NEW", replacement}});
        scratch side;
        const std::string note = side.path("delayed");
        // The first flush is that of the new bytes: the name changes while
        // it waits.
        background_run run;
        start_quillorn(run, folder, args, delayed("fsync", 1, 1500, note));
        ASSERT_TRUE(wait_for(note)) << "the run was never held up";
        ASSERT_EQ(
            ::rename(folder.path("NEW").c_str(), folder.path("T.FRT").c_str()),
            0);
        run_result result = finish(run);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, appended(2, 5, "T.FRT"));
        EXPECT_EQ(folder.read("T.FRT"), made);
        EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
    }
}
#endif
