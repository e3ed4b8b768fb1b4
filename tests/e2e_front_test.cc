/*
 * Runs the program end to end and checks its front end: the usage screen, the search for the game
 * file, the way operands become patch file names and are matched to names on the disk, a standard
 * output that fails, and file sizes past 32 bits. Most tests are tables of e2e_case rows handed
 * one by one to check_case, which runs the program and compares exit status, both output streams
 * and the files left behind. A run_setup carries what a row cannot say, such as argv[0], a folder
 * or link made beforehand, or another standard output. Where a row does not fit, a test fills a
 * scratch folder and calls run_quillorn itself.
 */
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

static const std::string NO_GAME = cannot_open("doom.exe");
// Expected for a game file of the wrong size, be it empty, one byte off or 4 GiB too long; a game
// file that is not found gives NO_GAME instead.
static const std::string WRONG_BUILD =
    "This software only works with registered version 1.2!\n";
// Expected with status 255 when the usage screen itself cannot be written. A completion message
// that cannot be written gives only a warning and status 0, as the work is done by then.
static const std::string BAD_STDOUT = "Error: Cannot write standard output!\n";

// The screen as standard output must show it. `name` is the program name already cut down, so
// argv[0] "C:\TOOLS\FRAMES.EXE" calls for usage_screen("FRAMES").
static std::string usage_screen(const std::string& name)
{
    // Adjacent literals join into one, so a line break in the source is not one on the screen;
    // only \n ends a line. A screen line split over two literals has to keep the space before the
    // closing quote, as after "DOOM.EXE and ".
    return "\n"
           "(********************)\n"
           "(* Quillorn Ver 1.0 *)\n"
           "(********************)\n"
           "\n"
           "Usage: " +
           name +
           " -[option] <filename> [-con]\n"
           "Options:\n"
           "\n"
           "-ct  <textfile> <binfile>      Convert text format to binary\n"
           "-cb  <binfile> <textfile>      Convert binary format to text\n"
           "\n"
           "-e   <textfile> <begin> <end>  Extract range from DOOM.EXE and "
           "app to text file\n"
           "\n"
           "-rt  <textfile>                Retrieve frame table from "
           "DOOM.EXE in txt format\n"
           "-rb  <binfile>                 Retrieve frame table from "
           "DOOM.EXE in bin format\n"
           "\n"
           "-pt  <textfile>                Patch frame table from text file "
           "to DOOM.EXE\n"
           "-pb  <binfile>                 Patch frame table from binary "
           "file to DOOM.EXE\n"
           "\n"
           "-con                           Use condensed format for text "
           "files\n"
           "\n"
           "NOTE:  Filename extension must be .FRB for binary patch files "
           "and\n"
           "       .FRT for text patch files.  If no extension is given, it "
           "will\n"
           "       be added automatically based on the option being used.\n";
}

// The screen goes to standard output and standard error stays empty, even for a refused command
// line; only the run without arguments ends with 0. Some rows hold two mistakes to pin the order
// of checks: -rtx or a lone -cb operand with "a.txt" must show this screen and not the extension
// error, so option and operand count are judged before names.
TEST(FrontEnd, UsageScreen)
{
    const std::string usage = usage_screen("quillorn");
    // Fields in order: label, arguments, files before the run, exit status, standard output,
    // standard error, files to check after the run.
    const e2e_case rows[] = {
        {"no arguments", {}, {}, 0, usage, "", {}},
        {"lone option", {"-rt"}, {}, 255, usage, "", {}},
        {"longer option", {"-RTX", "t"}, {}, 255, usage, "", {}},
        {"shorter option", {"-R", "t"}, {}, 255, usage, "", {}},
        {"unknown option before a bad operand",
         {"-rtx", "a.txt"},
         {},
         255,
         usage,
         "",
         {}},
        {"-con is no command", {"-con", "t"}, {}, 255, usage, "", {}},
        {"empty option", {"", "t"}, {}, 255, usage, "", {}},
        {"conversion with one operand", {"-ct", "a"}, {}, 255, usage, "", {}},
        {"operand not looked at when one is missing",
         {"-cb", "a.txt"},
         {},
         255,
         usage,
         "",
         {}},
        {"range with one entry", {"-e", "t", "1"}, {}, 255, usage, "", {}},
    };
    // The rows list no doom.exe, so they rely on check_case to supply the game file; without one
    // each run would end in NO_GAME.
    for (const e2e_case& row : rows)
        check_case(row);
}

// The name shown starts after the last slash or backslash and stops at the first dot that follows.
TEST(FrontEnd, ProgramNameOnUsageLine)
{
    SKIP_IF_LAUNCHED("a launcher starts the program by its path, which is "
                     "then its argv[0]");
    struct row {
        const char* argv0;
        const char* shown;
    };
    // "/x/y/quill.orn.exe" loses its folders, then everything from the first dot, which leaves
    // "quill" and not "quill.orn". In "a/b\c.d/e" the dot lies before the last separator, so it
    // cuts nothing and "e" remains. An empty argv[0] leaves the name blank on the usage line.
    const row rows[] = {
        {"C:\\TOOLS\\FRAMES.EXE", "FRAMES"},
        {"/x/y/quill.orn.exe", "quill"},
        {"dir.v2/tool", "tool"},
        {"a/b\\c.d/e", "e"},
        {"..\\q", "q"},
        {"", ""},
    };
    for (const row& r : rows) {
        run_setup setup;
        setup.argv0 = r.argv0;
        // argv[0] doubles as the row's label. With no arguments the run prints the usage screen
        // and ends with 0, so the name is the only thing that varies.
        check_case({r.argv0, {}, {}, 0, usage_screen(r.shown), "", {}}, setup);
    }
}

// The game file is looked for and measured before the command line is judged: even a run without
// arguments fails here instead of showing the usage screen.
TEST(FrontEnd, GameFileIsCheckedFirst)
{
    const std::string game = fixture_game_file();
    const std::string patch = bin_file(flipped_table());
    // The lookalikes in the last row hold a valid game, so the run can fail only because of their
    // names: one has a suffix, one lacks a letter, one has a prefix.
    const e2e_case no_game[] = {
        {"no arguments", {}, {}, 255, "", NO_GAME, {}},
        {"a command", {"-rb", "t"}, {}, 255, "", NO_GAME, {{"T.FRB", {}}}},
        {"names that only look alike",
         {"-rb", "t"},
         {{"DOOM.EXE.BAK", game}, {"doom.ex", game}, {"xdoom.exe", game}},
         255,
         "",
         NO_GAME,
         {{"T.FRB", {}}}},
    };
    // The false keeps check_case from supplying a game file, which would defeat these rows.
    for (const e2e_case& row : no_game)
        check_case(row, {}, false);

    // Each row brings its own doom.exe, which stands in for the one check_case would supply. The
    // two -pb rows also hold a patch that would apply, so the size of the game is the only ground
    // for refusal.
    const e2e_case wrong[] = {
        {"one byte longer",
         {"-pb", "t"},
         {{"doom.exe", game + '\0'}, {"T.FRB", patch}},
         255,
         "",
         WRONG_BUILD,
         {}},
        {"one byte shorter",
         {"-pb", "t"},
         {{"doom.exe", game.substr(1)}, {"T.FRB", patch}},
         255,
         "",
         WRONG_BUILD,
         {}},
        {"empty",
         {"-rb", "t"},
         {{"doom.exe", ""}},
         255,
         "",
         WRONG_BUILD,
         {{"T.FRB", {}}}},
        {"before the usage screen",
         {},
         {{"doom.exe", "x"}},
         255,
         "",
         WRONG_BUILD,
         {}},
    };
    for (const e2e_case& row : wrong)
        check_case(row);
}

// The order of choice is doom.exe, then DOOM.EXE, then the first other spelling in byte order. The
// file chosen is patched under the name it has on the disk.
TEST(FrontEnd, GameFileNameIgnoresCase)
{
    const std::string game = fixture_game_file();
    const std::string patched_game = game_with_table(flipped_table());
    const std::string patch = bin_file(flipped_table());
    const std::string done = patched("T.FRB");
    // Capitals sort before small letters, so among doom.EXE, dOom.exe and Doom.exe the last one
    // comes first. In the exact-name row DOOM.EXE holds just "x", so choosing it would end in
    // WRONG_BUILD. The final row starts from a patched game, so the table it retrieves must equal
    // the patch.
    const e2e_case rows[] = {
        {"only DOOM.EXE",
         {"-pb", "t"},
         {{"DOOM.EXE", game}, {"T.FRB", patch}},
         0,
         done,
         "",
         {{"DOOM.EXE", patched_game}}},
        {"upper case before other spellings",
         {"-pb", "t"},
         {{"doom.EXE", game},
          {"DOOM.EXE", game},
          {"Doom.exe", game},
          {"T.FRB", patch}},
         0,
         done,
         "",
         {{"DOOM.EXE", patched_game}}},
        {"else the first in byte order",
         {"-pb", "t"},
         {{"doom.EXE", game},
          {"dOom.exe", game},
          {"Doom.exe", game},
          {"T.FRB", patch}},
         0,
         done,
         "",
         {{"Doom.exe", patched_game}}},
        {"the exact name wins",
         {"-pb", "t"},
         {{"doom.exe", game}, {"DOOM.EXE", "x"}, {"T.FRB", patch}},
         0,
         done,
         "",
         {{"doom.exe", patched_game}}},
        {"read from DOOM.EXE",
         {"-rb", "t"},
         {{"DOOM.EXE", patched_game}},
         0,
         retrieved("T.FRB"),
         "",
         {{"T.FRB", patch}}},
    };
    // No game file may be supplied here: an added doom.exe would win as the exact name and hide
    // the spelling under test.
    for (const e2e_case& row : rows)
        check_case(row, {}, false);

    // Only a file counts as the game: a link that leads nowhere or a folder
    // does not hide the game file beside it.
    run_setup dangling;
    // ASSERT_EQ needs a function that returns void, which this lambda is. A failure leaves only
    // the lambda, not the test around it.
    dangling.prepare = [](const scratch& folder) {
        ASSERT_EQ(::symlink("nowhere", folder.path("doom.exe").c_str()), 0);
    };
    run_setup folder_first;
    folder_first.prepare = [](const scratch& folder) {
        ASSERT_EQ(::mkdir(folder.path("DOOM.EXE").c_str(), 0755), 0);
    };
    const e2e_case not_files[] = {
        {"a dangling doom.exe link",
         {"-pb", "t"},
         {{"DOOM.EXE", game}, {"T.FRB", patch}},
         0,
         done,
         "",
         {{"DOOM.EXE", patched_game}}},
        {"a DOOM.EXE folder",
         {"-pb", "t"},
         {{"Doom.exe", game}, {"T.FRB", patch}},
         0,
         done,
         "",
         {{"Doom.exe", patched_game}}},
    };
    // Setups and rows are paired by index, so a row put in front of these would need the indices
    // moved along.
    check_case(not_files[0], dangling, false);
    check_case(not_files[1], folder_first, false);
}

// The operand is upper-cased and given its extension, and that name appears in the messages. The
// disk is then searched for it: the exact upper-case name first, then all lower case, then the
// first match in byte order. A new file keeps the upper-case name but goes into the folder as it
// is spelt on the disk, so "mods/new" makes mods/NEW.FRB.
TEST(FrontEnd, PatchFileNamesIgnoreCase)
{
    const std::string patch = bin_file(flipped_table());
    const std::string table = bin_file(fixture_table());
    // "$1" picks entry 1 and the next line holds its seven values, so the expected table is the
    // fixture's with that one entry replaced.
    const std::string text = crlf(TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n");
    const entry_values seven = {1, 2, 3, 4, 5, 6, 7};
    // The new-file and no-match rows list nothing under mods, so the folder exists for them only
    // through this step.
    run_setup mods;
    mods.prepare = [](const scratch& folder) {
        // The folder may hold a row's files already.
        (void)::mkdir(folder.path("mods").c_str(), 0755);
    };
    // In the "az" row, aZ.frb sorts before az.frb because 'Z' precedes 'z', yet the lower-case
    // name is the one replaced. Where nothing matches, the error shows the upper-cased
    // MODS/NONE.FRB.
    const e2e_case rows[] = {
        {"read as written on the disk",
         {"-pb", "mine"},
         {{"mine.frb", patch}},
         0,
         patched("MINE.FRB"),
         "",
         {{"doom.exe", game_with_table(flipped_table())}}},
        {"replaced, not written beside",
         {"-rb", "mine"},
         {{"mine.frb", patch}},
         0,
         retrieved("MINE.FRB"),
         "",
         {{"mine.frb", table}}},
        {"the exact name wins",
         {"-rb", "mine"},
         {{"mine.frb", "a"}, {"MINE.FRB", "b"}},
         0,
         retrieved("MINE.FRB"),
         "",
         {{"MINE.FRB", table}}},
        {"lower case before a spelling first in byte order",
         {"-rb", "az"},
         {{"aZ.frb", "a"}, {"az.frb", "b"}},
         0,
         retrieved("AZ.FRB"),
         "",
         {{"az.frb", table}}},
        {"text read through a folder in lower case",
         {"-pt", "mods/t"},
         {{"mods/t.frt", text}},
         0,
         patched("MODS/T.FRT"),
         "",
         {{"doom.exe",
           game_with_table(table_with(fixture_table(), {{1, seven}}))}}},
        {"read through a folder in another spelling",
         {"-pb", "mods/map"},
         {{"mods/MaP.Frb", patch}},
         0,
         patched("MODS/MAP.FRB"),
         "",
         {{"doom.exe", game_with_table(flipped_table())}}},
        {"a new file in a folder in lower case",
         {"-rb", "mods/new"},
         {},
         0,
         retrieved("MODS/NEW.FRB"),
         "",
         {{"mods/NEW.FRB", table}}},
        {"no match: the name as given",
         {"-pb", "mods/none"},
         {},
         255,
         "",
         cannot_open("MODS/NONE.FRB"),
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row, mods);
}

// A folder part of a name is matched only by a folder, the last part only
// by a file, or, for writing, by a link that leads nowhere, whichever
// spelling comes first or is exact.
TEST(FrontEnd, LookupTakesTheRightKind)
{
    SKIP_IF_LAUNCHED("the disk tells case apart only on POSIX");
    const std::string patch = bin_file(flipped_table());
    const std::string table = bin_file(fixture_table());
    const std::string text = crlf(TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n");
    const std::string patched_game = game_with_table(flipped_table());
    const std::string text_game = game_with_table(
        table_with(fixture_table(), {{1, {1, 2, 3, 4, 5, 6, 7}}}));
    // A row plus the decoy put beside its files. The decoy has a spelling that would win by the
    // order of names alone, or is the only candidate, so the outcome turns on what kind of thing
    // it is.
    struct kind_case {
        e2e_case row;
        std::string folder;  // made empty before the run, if named
        std::string link;    // a link to a file that is not there, if named
        std::string to = "nowhere";  // where it leads
    };
    // Taken from a plain run of the program, so the link rows prove that writing through a link
    // gives the same text, not that the text itself is right.
    std::string whole;  // the fixture's table as -rt writes it
    {
        scratch plain;
        plain.write("doom.exe", fixture_game_file());
        (void)run_quillorn(plain, {"-rt", "t"});
        whole = plain.read("T.FRT");
    }
    // "FrT/mine" becomes FRT/MINE.FRT. The file FrT sorts before the folder fRt, but a folder part
    // needs a folder, so the search must go on to fRt. The last part works the other way round:
    // the folder T.frt is passed over for the file t.frt. A dangling T.frb is passed over for
    // reading, while a dangling T.FRB is followed for writing and creates "nowhere".
    const kind_case rows[] = {
        {{"a file before the folder",
          {"-pt", "FrT/mine"},
          {{"FrT", ""}, {"fRt/mine.frt", text}},
          0,
          patched("FRT/MINE.FRT"),
          "",
          {{"doom.exe", text_game}}},
         "",
         ""},
        {{"a file before the folder, writing",
          {"-rb", "FrT/new"},
          {{"FrT", ""}, {"fRt/x", ""}},
          0,
          retrieved("FRT/NEW.FRB"),
          "",
          {{"fRt/NEW.FRB", table}}},
         "",
         ""},
        {{"a folder before the file",
          {"-pt", "t"},
          {{"t.frt", text}},
          0,
          patched("T.FRT"),
          "",
          {{"doom.exe", text_game}}},
         "T.frt",
         ""},
        {{"a folder spelt exactly",
          {"-pb", "t"},
          {{"t.frb", patch}},
          0,
          patched("T.FRB"),
          "",
          {{"doom.exe", patched_game}}},
         "T.FRB",
         ""},
        {{"a folder spelt exactly, writing",
          {"-rb", "t"},
          {{"t.frb", patch}},
          0,
          retrieved("T.FRB"),
          "",
          {{"t.frb", table}}},
         "T.FRB",
         ""},
        {{"a dangling link before the file",
          {"-pb", "t"},
          {{"t.frb", patch}},
          0,
          patched("T.FRB"),
          "",
          {{"doom.exe", patched_game}}},
         "",
         "T.frb"},
        // For writing, a link that leads nowhere is a name like any other:
        // written through, the file beside it left alone.
        {{"a dangling link before the file, writing",
          {"-rb", "t"},
          {{"t.frb", patch}},
          0,
          retrieved("T.FRB"),
          "",
          {{"nowhere", table}}},
         "",
         "T.FRB"},
        {{"a dangling link alone, writing",
          {"-rt", "mine"},
          {},
          0,
          retrieved("MINE.FRT"),
          "",
          {{"made.frt", whole}}},
         "",
         "mine.frt",
         "made.frt"},
        {{"a dangling link beside a folder, writing",
          {"-rt", "mine"},
          {},
          0,
          retrieved("MINE.FRT"),
          "",
          {{"made.frt", whole}}},
         "MINE.FRT",
         "mine.frt",
         "made.frt"},
    };
    for (const kind_case& c : rows) {
        run_setup setup;
        // The row is captured by reference, so the setup must not outlive this turn of the loop.
        setup.prepare = [&c](const scratch& folder) {
            if (!c.folder.empty()) {
                ASSERT_EQ(::mkdir(folder.path(c.folder).c_str(), 0755), 0);
            }
            if (!c.link.empty()) {
                // The target is relative, so it is resolved from the scratch folder that holds the
                // link, and a file written through the link appears there under the name in `to`.
                ASSERT_EQ(::symlink(c.to.c_str(), folder.path(c.link).c_str()),
                          0);
            }
        };
        check_case(c.row, setup);
    }
}

TEST(FrontEnd, OptionsIgnoreCase)
{
    const std::string patch = bin_file(flipped_table());
    const std::string patched_game = game_with_table(flipped_table());
    for (const char* option : {"-rb", "-Rb", "-rB", "-RB"}) {
        check_case({option,
                    {option, "t"},
                    {},
                    0,
                    retrieved("T.FRB"),
                    "",
                    {{"T.FRB", bin_file(fixture_table())}}});
    }
    for (const char* option : {"-pb", "-Pb", "-PB"}) {
        check_case({option,
                    {option, "t"},
                    {{"T.FRB", patch}},
                    0,
                    patched("T.FRB"),
                    "",
                    {{"doom.exe", patched_game}}});
    }

    // Every spelling of -rt writes the same text patch file.
    std::string first;
    // There is no ready-made expected text for -rt here, so each spelling is compared with what
    // the first one wrote.
    for (const char* option : {"-rt", "-Rt", "-RT"}) {
        SCOPED_TRACE(option);
        // A new folder for each spelling, so that no run can pass on a T.FRT left by the one
        // before.
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        run_result result = run_quillorn(folder, {option, "t"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, retrieved("T.FRT"));
        EXPECT_EQ(result.err, "");
        std::string text = folder.read("T.FRT");
        // Without this check, runs that write nothing would all match each other and pass.
        EXPECT_FALSE(text.empty());
        if (first.empty())
            first = text;
        // EXPECT_TRUE on a comparison keeps a failure from printing two whole text files, as
        // EXPECT_EQ would.
        EXPECT_TRUE(text == first);
    }
}

// `ext` is given with its dot and in upper case, since the program upper-cases the operand before
// it reports the extension: "table.txt" is refused as ".TXT".
static std::string bad_ext(const std::string& ext)
{
    return "Error: set_ext(): " + ext + " is not a valid extension\n";
}

// An extension counts only after the last folder separator, so "v1.2/t" has none and becomes
// V1.2/T.FRB. The operands are checked in order and before any patch file is opened: "a.x b.y"
// complains of .X, and "a.frt b.y" of .Y although A.FRT does not exist.
TEST(FrontEnd, OperandsBecomePatchFileNames)
{
    const std::string patch = bin_file(fixture_table());
    const entry_values seven = {1, 2, 3, 4, 5, 6, 7};
    const std::string one_entry = TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n";
    // The folder is needed even by the row whose file lies outside it: on POSIX the path
    // V1.2/../TABLE.FRT can be followed only if V1.2 exists.
    run_setup dotted_folder;
    dotted_folder.prepare = [](const scratch& folder) {
        ASSERT_EQ(::mkdir(folder.path("V1.2").c_str(), 0755), 0);
    };
    // The same one-entry text has two results. Patching with -pt changes entry 1 of the game's
    // table and keeps the rest, while converting with -ct starts from a table of zeros.
    const e2e_case rows[] = {
        {"extension added",
         {"-rb", "table"},
         {},
         0,
         retrieved("TABLE.FRB"),
         "",
         {{"TABLE.FRB", patch}}},
        {"extension kept",
         {"-rb", "table.frb"},
         {},
         0,
         retrieved("TABLE.FRB"),
         "",
         {{"TABLE.FRB", patch}}},
        {"mixed case",
         {"-rb", "Table.fRb"},
         {},
         0,
         retrieved("TABLE.FRB"),
         "",
         {{"TABLE.FRB", patch}}},
        {"other extension",
         {"-rt", "table.txt"},
         {},
         255,
         "",
         bad_ext(".TXT"),
         {}},
        {"text extension for a binary file",
         {"-rb", "table.frt"},
         {},
         255,
         "",
         bad_ext(".FRT"),
         {}},
        {"dot of the current folder",
         {"-rb", "./table.frb"},
         {},
         0,
         retrieved("./TABLE.FRB"),
         "",
         {{"TABLE.FRB", patch}}},
        {"dot in a folder name",
         {"-rb", "v1.2/t"},
         {},
         0,
         retrieved("V1.2/T.FRB"),
         "",
         {{"V1.2/T.FRB", patch}}},
        {"wrong extension after a dotted folder",
         {"-rb", "v1.2/t.txt"},
         {},
         255,
         "",
         bad_ext(".TXT"),
         {}},
        {"parent folder",
         {"-pt", "v1.2/../table"},
         {{"TABLE.FRT", one_entry}},
         0,
         patched("V1.2/../TABLE.FRT"),
         "",
         {{"doom.exe",
           game_with_table(table_with(fixture_table(), {{1, seven}}))}}},
        {"both operands",
         {"-ct", "./table", "v1.2/b"},
         {{"TABLE.FRT", one_entry}},
         0,
         converted_to_binary("./TABLE.FRT", "V1.2/B.FRB"),
         "",
         {{"V1.2/B.FRB", bin_file(table_with(zero_table(), {{1, seven}}))}}},
        {"patch refused before reading",
         {"-pb", "t.frt"},
         {{"T.FRT", patch}},
         255,
         "",
         bad_ext(".FRT"),
         {}},
        {"first operand checked first",
         {"-ct", "a.x", "b.y"},
         {},
         255,
         "",
         bad_ext(".X"),
         {}},
        {"second operand upper-cased",
         {"-ct", "a.frt", "b.y"},
         {},
         255,
         "",
         bad_ext(".Y"),
         {}},
        {"binary operand first",
         {"-cb", "a.frt", "b.frb"},
         {},
         255,
         "",
         bad_ext(".FRT"),
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row, dotted_folder);
}

// A backslash ends a folder name for the extension check. On POSIX it is
// part of the file name; on Windows it separates folders.
TEST(FrontEnd, BackslashInOperands)
{
    const std::string patch = bin_file(fixture_table());
    run_setup dotted_folder;
    dotted_folder.prepare = [](const scratch& folder) {
        ASSERT_EQ(::mkdir(folder.path("V1.2").c_str(), 0755), 0);
    };
    // The whole operand is one file name here, so V1.2\T.FRB is a file beside the folder V1.2, not
    // inside it.
    const std::vector<e2e_case> posix = {
        {"backslash",
         {"-rb", "..\\table.frb"},
         {},
         0,
         retrieved("..\\TABLE.FRB"),
         "",
         {{"..\\TABLE.FRB", patch}}},
        {"dotted name before a backslash",
         {"-rb", "v1.2\\t"},
         {},
         0,
         retrieved("V1.2\\T.FRB"),
         "",
         {{"V1.2\\T.FRB", patch}}},
    };
    // Here the backslash leads through folders. The first row goes into V1.2 and back out, so its
    // result lands in the scratch folder itself and can be checked there.
    const std::vector<e2e_case> windows = {
        {"backslash",
         {"-rb", "v1.2\\..\\table.frb"},
         {},
         0,
         retrieved("V1.2\\..\\TABLE.FRB"),
         "",
         {{"TABLE.FRB", patch}}},
        {"dotted name before a backslash",
         {"-rb", "v1.2\\t"},
         {},
         0,
         retrieved("V1.2\\T.FRB"),
         "",
         {{"V1.2/T.FRB", patch}}},
    };
    for (const e2e_case& row : under_wine() ? windows : posix)
        check_case(row, dotted_folder);
}

// The limit of 255 characters counts the extension, whether typed or added: 251 letters and ".FRB"
// just fit, 252 do not. The error shows the operand as upper-cased, without an extension that was
// still to be added.
TEST(FrontEnd, NamesMustFitASlot)
{
    const std::string patch = bin_file(fixture_table());
    const std::string fits(251, 'a');  // with ".FRB": 255 characters
    const std::string upper(251, 'A');
    const std::string done = retrieved(upper + ".FRB");
    auto too_long = [](const std::string& name) {
        return "Error: set_ext(): " + name + " is too long\n";
    };
    // The last row has a good first operand whose file does not exist; the length error must still
    // come, so both names are checked before anything is read.
    const e2e_case rows[] = {
        {"255 with extension added",
         {"-rb", fits},
         {},
         0,
         done,
         "",
         {{upper + ".FRB", patch}}},
        {"255 with extension given",
         {"-rb", fits + ".frb"},
         {},
         0,
         done,
         "",
         {{upper + ".FRB", patch}}},
        {"256 with extension added",
         {"-rb", fits + "a"},
         {},
         255,
         "",
         too_long(upper + "A"),
         {}},
        {"256 with extension given",
         {"-rb", "a" + fits + ".frb"},
         {},
         255,
         "",
         too_long("A" + upper + ".FRB"),
         {}},
        {"second operand",
         {"-ct", "a", fits + "a"},
         {},
         255,
         "",
         too_long(upper + "A"),
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

// On Linux a write to /dev/full fails as if the disk were full. How bad that is depends on what
// was to be printed: losing the usage screen is an error, losing the completion message a warning,
// and a run that prints nothing there gives just its own error.
TEST(FrontEnd, StandardOutputThatCannotBeWritten)
{
    run_setup full;
    full.out_path = "/dev/full";
    const e2e_case rows[] = {
        {"usage screen", {}, {}, 255, "", BAD_STDOUT, {}},
        {"completion message: the work stays done",
         {"-rb", "t"},
         {},
         0,
         "",
         "WARNING: Cannot write standard output!\n",
         {{"T.FRB", bin_file(fixture_table())}}},
        {"nothing printed",
         {"-pb", "t"},
         {},
         255,
         "",
         cannot_open("T.FRB"),
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row, full);
}

// Makes `name` a sparse file of `size` bytes; false if the file system
// refuses.
static bool make_sparse(const scratch& folder, const std::string& name,
                        std::uint64_t size)
{
    // Setting the length without writing data leaves a hole, so a file of over 4 GiB takes up next
    // to no disk space where sparse files are supported.
    int fd = ::open(folder.path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    // The length is set only if the file could be opened, and the descriptor is closed whether or
    // not that worked. Failure is returned, not reported, so that the caller can skip the test.
    bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0)
        ::close(fd);
    return made;
}

// Asks for the size alone, as reading a file of over 4 GiB into memory would be costly. If stat
// fails, the test is marked as failed and the size is 0.
static std::uint64_t size_of(const scratch& folder, const std::string& name)
{
    struct stat st {};
    EXPECT_EQ(::stat(folder.path(name).c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_size);
}

// Sizes that equal the right ones modulo 2^32 are still refused.
TEST(FileSizes, Are64Bits)
{
    // 2^32 is 4294967296. A size cut to 32 bits loses just this part, so wrap + GAME_FILE_SIZE
    // would look like GAME_FILE_SIZE and pass.
    const std::uint64_t wrap = std::uint64_t{1} << 32;
    {
        scratch folder;
        if (!make_sparse(folder, "doom.exe", wrap + GAME_FILE_SIZE))
            GTEST_SKIP() << "no sparse files here";
        run_result result = run_quillorn(folder, {"-rb", "t"});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, WRONG_BUILD);
        EXPECT_FALSE(folder.exists("T.FRB"));
        // The refused game file must keep its full length, not be cut to the expected size.
        EXPECT_EQ(size_of(folder, "doom.exe"), wrap + GAME_FILE_SIZE);
    }
    scratch folder;
    // The game is a good one this time, so the run gets past the game check and reaches the size
    // check of the patch.
    folder.write("doom.exe", fixture_game_file());
    if (!make_sparse(folder, "T.FRB", wrap + BIN_PATCH_SIZE))
        GTEST_SKIP() << "no sparse files here";
    run_result result = run_quillorn(folder, {"-pb", "t"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, not_binary_patch("T.FRB"));
    // The patch must be refused before the game is written, so the game has to match the fixture
    // byte for byte.
    EXPECT_TRUE(folder.read("doom.exe") == fixture_game_file());
    EXPECT_EQ(size_of(folder, "T.FRB"), wrap + BIN_PATCH_SIZE);
}
