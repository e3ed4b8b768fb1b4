// Where the system cannot exchange two names (renameat2() refusing, as on
// some file systems; always on Windows), the new file replaces the old one
// by a plain rename, and only the look at the name just before it tells
// that another program has put a file there meanwhile.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_safety.h"
#include "game_fixture.h"

#ifdef FAULT_INJECT_LIB

// renameat2() fails with EINVAL, as where the flag is not known.
static const char NO_EXCHANGE[] = "ALWAYS=renameat2:22";

// An editor that saves the file by rename while -e adds to it keeps its
// save: the range goes onto the file it put there, as if -e had begun on
// it, and nothing is left beside it.
TEST(NoExchange, FileSavedMeanwhileKeepsTheSave)
{
    SKIP_IF_LAUNCHED("the fault library");
    const std::string no_break = TEXT_PATCH.substr(0, TEXT_PATCH.size() - 4);
    const args_list args = {"-e", "t", "0", "511"};
    struct row {
        const char* name;
        std::string old;    // T.FRT as the run found it
        std::string saved;  // what the editor put under its name meanwhile
    };
    const row rows[] = {
        {"onto one that ends a line", OLD_TEXT, TEXT_PATCH},
        {"onto one that ends none", OLD_TEXT, no_break},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const outcome alone = run_in_folder({{"T.FRT", r.saved}}, args,
                                            with_fault({NO_EXCHANGE}));
        ASSERT_EQ(alone.result.status, 0) << alone.result.err;
        scratch folder;
        fill(folder, {{"T.FRT", r.old}, {"NEW", r.saved}});
        scratch side;
        // The first flush is the new file's, before its name is looked at.
        background_run run;
        start_quillorn(
            run, folder, args,
            with_fault({NO_EXCHANGE, "CALL=fsync", "AT=1", "DELAY=20000",
                        "DELAY_NOTE=" + side.path("held"),
                        "RELEASE=" + side.path("go")}));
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

#endif
