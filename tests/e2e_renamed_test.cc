// A file that replaces another by rename, and another program that puts
// its own file under the name meanwhile: with the exchange of names, and
// where the system has none (renameat2() refusing, as some file systems
// do; always on Windows).
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "game_fixture.h"

#ifdef FAULT_INJECT_LIB

// renameat2() fails with EINVAL, as where the flag is not known.
static const char NO_EXCHANGE[] = "ALWAYS=renameat2:22";
// ... and linkat() with EPERM, as where a file system has no hard links.
static const char NO_LINKS[] = "ALWAYS=renameat2:22,link:1";

// An editor that saves the file by rename while -e adds to it keeps its
// save: the range goes onto the file it put there, as if -e had begun on
// it, and nothing is left beside it. With the exchange, the save may come
// up to the exchange itself; without it, up to the look at the name just
// before the plain rename. So does one that makes the file while -e makes
// it anew, up to the rename that gives the new file its name, and, where
// the system can neither refuse to replace nor link, up to the making of
// the empty file that takes the name.
TEST(Renamed, FileSavedMeanwhileKeepsTheSave)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string no_break = TEXT_PATCH.substr(0, TEXT_PATCH.size() - 4);
    const args_list args = {"-e", "t", "0", "511"};
    struct row {
        const char* name;
        std::vector<std::string> held;  // where the run waits for the save
        std::vector<std::string> base;  // its fault besides, for both runs
        bool fresh = false;             // no file has the name at first
    };
    const row rows[] = {
        {"at the exchange", {"CALL=renameat2", "AT=1"}, {}},
        // The first flush is the new file's, before the name is looked at.
        {"without an exchange", {"CALL=fsync", "AT=1"}, {NO_EXCHANGE}},
        {"a free name, without links",
         {"CALL=open", "AT=1", "FILE=^T\\.FRT$"},
         {NO_LINKS},
         true},
        {"a new file", {"CALL=renameat2", "AT=1"}, {}, true},
    };
    for (const row& r : rows)
        for (const std::string& saved : {TEXT_PATCH, no_break}) {
            SCOPED_TRACE(std::string(r.name) + (saved == no_break ? " 1" : ""));
            const outcome alone =
                run_in_folder({{"T.FRT", saved}}, args, with_fault(r.base));
            ASSERT_EQ(alone.result.status, 0) << alone.result.err;
            scratch folder;
            fill(folder, {{"NEW", saved}});
            if (!r.fresh)
                folder.write("T.FRT", OLD_TEXT);
            scratch side;
            std::vector<std::string> vars = r.base;
            vars.insert(vars.end(), r.held.begin(), r.held.end());
            vars.insert(vars.end(),
                        {"DELAY=20000", "DELAY_NOTE=" + side.path("held"),
                         "RELEASE=" + side.path("go")});
            background_run run;
            start_quillorn(run, folder, args, with_fault(vars));
            ASSERT_TRUE(wait_for(side.path("held"))) << "never held up";
            ASSERT_EQ(std::rename(folder.path("NEW").c_str(),
                                  folder.path("T.FRT").c_str()),
                      0);
            side.write("go", "");
            run_result result = finish(run);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, alone.result.out);
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(same_tree(folder_tree(folder.dir), alone.tree));
        }
}

// Where the plain rename fails too (on Windows, while another program has
// the file open), the run fails and the old file keeps its name and bytes.
TEST(Renamed, FailedPlainRenameKeepsTheOldFile)
{
    SKIP_IF_LAUNCHED("the fault library");
    const file_map before = {{"T.FRT", OLD_TEXT}};
    for (const args_list& args :
         {args_list{"-rt", "t"}, args_list{"-e", "t", "0", "1"}}) {
        SCOPED_TRACE(args[0]);
        const outcome r = run_in_folder(
            before, args, with_fault({"ALWAYS=renameat2:22,rename:13"}));
        EXPECT_EQ(r.result.status, 255);
        EXPECT_EQ(r.result.out, "");
        EXPECT_EQ(r.result.err,
                  "Error: write_text_file(): Cannot write T.FRT!\n");
        EXPECT_TRUE(same_tree(r.tree, tree_before(before)));
    }
}

// A new file whose name is taken each time just before it would take it
// (renameat2() says so every time): the run starts over each time, with a
// new temporary file that it removes before it makes the next, until it
// gives up; none stays.
TEST(Renamed, NameTakenAtEveryTryEndsTheRun)
{
    SKIP_IF_LAUNCHED("the fault library");
    const outcome r =
        run_in_folder({}, {"-rt", "t"}, with_fault({"ALWAYS=renameat2:17"}));
    EXPECT_EQ(r.result.status, 255);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(r.result.err, "Error: write_text_file(): Cannot write T.FRT!\n");
    EXPECT_TRUE(same_tree(r.tree, tree_before({})));
}

// A plain rename cannot be taken back: where its folder cannot be flushed
// after it, a power cut could still undo it, and the run says so.
TEST(Renamed, UnflushedPlainRenameFails)
{
    SKIP_IF_LAUNCHED("the fault library");
    const file_map before = {{"T.FRT", OLD_TEXT}};
    const args_list args = {"-rt", "t"};
    const outcome clean =
        run_in_folder(before, args, with_fault({NO_EXCHANGE}));
    ASSERT_EQ(clean.result.status, 0) << clean.result.err;
    // Every flush from the rename on fails: the first is the folder's.
    const outcome r = run_in_folder(
        before, args,
        with_fault({NO_EXCHANGE, "CALL=fsync", "COMMIT=rename:^T\\.FRT$",
                    "PHASE=after", "AT=1", "STICKY=1"}));
    EXPECT_EQ(r.result.status, 255);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(r.result.err, "Error: write_text_file(): Cannot flush T.FRT!\n");
    EXPECT_TRUE(same_tree(r.tree, clean.tree)) << "a stray file, or old bytes";
}

// The new file is closed before it takes the name, so that a close that
// fails (as a file system that writes back at the close may) is told while
// the old file, or no file, still has it.
TEST(Renamed, FailedCloseOfTheNewFileKeepsTheName)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::vector<std::string> close_new = {
        "CALL=close", "FILE=-[0-9a-z]{12}\\.tmp$", "AT=1"};
    const std::pair<const char*, file_map> rows[] = {
        {"a new file", {}},
        {"a file replaced", {{"T.FRT", OLD_TEXT}}},
    };
    for (const auto& [name, before] : rows) {
        SCOPED_TRACE(name);
        const outcome r =
            run_in_folder(before, {"-rt", "t"}, with_fault(close_new));
        EXPECT_EQ(r.result.status, 255);
        EXPECT_EQ(r.result.out, "");
        EXPECT_EQ(r.result.err,
                  "Error: write_text_file(): Cannot close T.FRT!\n");
        EXPECT_TRUE(same_tree(r.tree, tree_before(before)));
    }
}

#endif
