// A patch run holds the game file from reading its table to writing it
// back, so that a second patch run that comes meanwhile waits and reads the
// table the first one wrote: neither loses the other's entries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_texts.h"
#include "game_fixture.h"

TEST(PatchTurns, SecondRunReadsTheTableTheFirstWrote)
{
    SKIP_IF_LAUNCHED("the fault injector is loaded into the Linux program");
#ifndef FAULT_INJECT_LIB
    GTEST_SKIP() << "built without the fault injector";
#else
    const entry_values mine = {1, 2, 3, 4, 5, 6, 7};
    const entry_values his = {7, 6, 5, 4, 3, 2, 1};
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("A.FRT", TEXT_HEADER + "$3\n1 2 3 4 5 6 7\n");
    folder.write("B.FRT", TEXT_HEADER + "$4\n7 6 5 4 3 2 1\n");
    scratch side;
    const std::string note = side.path("delayed");
    // The first run's first positioned read is that of the table.
    run_setup held = delayed("pread", 1, 1500, note);
    run_setup limited;
    limited.in_child = [] { ::alarm(20); };
    background_run first;
    start_quillorn(first, folder, {"-pt", "a"}, held);
    ASSERT_TRUE(wait_for(note));
    background_run second;
    start_quillorn(second, folder, {"-pt", "b"}, limited);
    run_result a = finish(first);
    run_result b = finish(second);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, patched("A.FRT"));
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, patched("B.FRT"));
    EXPECT_TRUE(
        folder.read("doom.exe") ==
        game_with_table(table_with(fixture_table(), {{3, mine}, {4, his}})));
#endif
}
