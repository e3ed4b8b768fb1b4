/*
 * Runs the program's -rb and -pb commands on a binary patch file and checks the exit status, both
 * output streams and the bytes left in the folder. Most tests are tables whose rows go through
 * check_case, each in a fresh folder, while the round trip makes two runs in one folder because
 * the second reads what the first wrote. A file that a row's last column leaves out must keep its
 * bytes, so an empty last column is itself a check that nothing changed.
 */
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

// The rows pass the operand "t", yet messages and files carry T.FRB: the name is put in capitals
// and given its extension.
static const std::string RB_DONE = retrieved("T.FRB");
static const std::string PB_DONE = patched("T.FRB");
static const std::string NOT_VALID = not_binary_patch("T.FRB");

// `shown` is the version as the message prints it, with six decimals or as nan or inf, so
// different bytes can share one text.
static std::string wrong_version(const std::string& shown)
{
    return wrong_binary_version("T.FRB", shown);
}

TEST(BinaryPatch, RetrieveWritesVersionAndTable)
{
    const std::string patch = BIN_PATCH_VERSION + fixture_table();
    ASSERT_EQ(patch.size(), BIN_PATCH_SIZE);
    // The 20,000 old bytes outnumber the patch's, so a tail left behind by a missing truncation
    // would fail the comparison.
    const e2e_case rows[] = {
        {"new file", {"-rb", "t"}, {}, 0, RB_DONE, "", {{"T.FRB", patch}}},
        {"longer file replaced",
         {"-rb", "t"},
         {{"T.FRB", std::string(20000, 'x')}},
         0,
         RB_DONE,
         "",
         {{"T.FRB", patch}}},
        {"shorter file replaced",
         {"-rb", "t"},
         {{"T.FRB", "x"}},
         0,
         RB_DONE,
         "",
         {{"T.FRB", patch}}},
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(BinaryPatch, PatchWritesOnlyTheTable)
{
    // Every byte differs from the fixture's, so a table byte left unwritten shows up. The second
    // row also gives the extension in lower case, which must still lead to T.FRB.
    const std::string table = flipped_table();
    const e2e_case rows[] = {
        {"another table",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table)}},
         0,
         PB_DONE,
         "",
         {{"doom.exe", game_with_table(table)}}},
        {"the game's own table",
         {"-pb", "t.frb"},
         {{"T.FRB", bin_file(fixture_table())}},
         0,
         PB_DONE,
         "",
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(BinaryPatch, RetrieveThenPatchChangesNothing)
{
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    run_result rb = run_quillorn(folder, {"-rb", "t"});
    EXPECT_EQ(rb.status, 0);
    EXPECT_EQ(rb.out, RB_DONE);
    run_result pb = run_quillorn(folder, {"-pb", "t"});
    EXPECT_EQ(pb.status, 0);
    EXPECT_EQ(pb.out, PB_DONE);
    EXPECT_EQ(rb.err + pb.err, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole game file.
    EXPECT_TRUE(folder.read("doom.exe") == fixture_game_file());
}

TEST(BinaryPatch, RefusedFilesChangeNothing)
{
    // With the fixture's own table, a patch wrongly applied would go unnoticed; this one would
    // alter doom.exe.
    const std::string table = flipped_table();
    const std::string valid = bin_file(table);
    // Versions are little-endian floats: 1.2 is 0x3f99999a, stored as 9a 99 99 3f. One step up,
    // 0x3f99999b, still prints as 1.200000 but is refused, so the check is finer than the printed
    // text. Reversed, the bytes read as 0x9a99993f, a tiny negative number shown as -0.000000.
    // Versions holding a NUL byte need the explicit length 4, or the string would end at the NUL.
    const e2e_case rows[] = {
        {"one byte short",
         {"-pb", "t"},
         {{"T.FRB", valid.substr(0, BIN_PATCH_SIZE - 1)}},
         255,
         "",
         NOT_VALID,
         {}},
        {"one byte over",
         {"-pb", "t"},
         {{"T.FRB", valid + '\0'}},
         255,
         "",
         NOT_VALID,
         {}},
        {"empty", {"-pb", "t"}, {{"T.FRB", ""}}, 255, "", NOT_VALID, {}},
        {"version 1.1",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, "\xcd\xcc\x8c\x3f")}},
         255,
         "",
         wrong_version("1.100000"),
         {}},
        {"one step above 1.2",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, "\x9b\x99\x99\x3f")}},
         255,
         "",
         wrong_version("1.200000"),
         {}},
        {"bytes of 1.2 in the wrong order",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, "\x3f\x99\x99\x9a")}},
         255,
         "",
         wrong_version("-0.000000"),
         {}},
        {"not a number",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, std::string("\0\0\xc0\x7f", 4))}},
         255,
         "",
         wrong_version("nan"),
         {}},
        {"signalling NaN, sign bit set",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, std::string("\x01\0\x80\xff", 4))}},
         255,
         "",
         wrong_version("-nan"),
         {}},
        {"infinity",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, std::string("\0\0\x80\x7f", 4))}},
         255,
         "",
         wrong_version("inf"),
         {}},
        {"minus infinity",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, std::string("\0\0\x80\xff", 4))}},
         255,
         "",
         wrong_version("-inf"),
         {}},
        {"widest number shown",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, "\xff\xff\x7f\xff")}},
         255,
         "",
         wrong_version("-340282346638528859811704183484516925440.000000"),
         {}},
        {"missing", {"-pb", "t"}, {}, 255, "", cannot_open("T.FRB"), {}},
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(BinaryPatch, FilesThatCannotBeWritten)
{
    if (under_wine() && ::geteuid() == 0)
        GTEST_SKIP() << "Wine's server opens the files, and as root no file "
                        "mode stops it";
    const std::string table = flipped_table();
    run_setup game_ro;
    game_ro.read_only = {"doom.exe"};
    // Retrieving only reads the game file, so the same read-only mode that stops -pb must not stop
    // -rb.
    const e2e_case game_rows[] = {
        {"patching a read-only game file",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table)}},
         255,
         "",
         cannot_open("doom.exe"),
         {}},
        {"retrieving from it",
         {"-rb", "t"},
         {},
         0,
         RB_DONE,
         "",
         {{"T.FRB", bin_file(fixture_table())}}},
    };
    for (const e2e_case& row : game_rows)
        check_case(row, game_ro);

    run_setup patch_ro;
    patch_ro.read_only = {"T.FRB"};
    // The old contents must survive the refusal, and a read-only patch file must still serve as a
    // source.
    const e2e_case patch_rows[] = {
        {"retrieving into a read-only file",
         {"-rb", "t"},
         {{"T.FRB", "old"}},
         255,
         "",
         cannot_open("T.FRB"),
         {}},
        {"patching from it",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table)}},
         0,
         PB_DONE,
         "",
         {{"doom.exe", game_with_table(table)}}},
    };
    for (const e2e_case& row : patch_rows)
        check_case(row, patch_ro);
}
