// Which way a patch file is written: replaced by a new file or written in
// place, and where an append begins.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"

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
// rewrite is, and the folder is left as it was.
TEST(Output, NewFileWhereNoneCanBeMade)
{
    SKIP_IF_LAUNCHED("POSIX permission bits");
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("sub/x", "");
    run_setup setup;
    // Made read-only, which also takes from root the power to write past
    // permission bits.
    setup.read_only = {"sub/x"};
    ASSERT_EQ(::chmod(folder.path("sub").c_str(), 0555), 0);
    run_result r = run_quillorn(folder, {"-rt", "sub/t"}, setup);
    ASSERT_EQ(::chmod(folder.path("sub").c_str(), 0755), 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: file_open(): Cannot create a temporary file "
                     "beside SUB/T.FRT!\n");
    EXPECT_EQ(folder.files().size(), 2U);
}
