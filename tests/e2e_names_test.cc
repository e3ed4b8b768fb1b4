// Patch file names in any language, and names that Windows keeps for its
// devices, for every command that names a patch file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"

namespace {

// One command naming its patch files after `name`: what it prints and
// which file it leaves.
struct named_run {
    std::vector<std::string> args;
    file_map before;
    std::string out;
    std::string file;  // the file it writes, or "doom.exe"
    std::string bytes;
};

}  // namespace

static const std::string TEXT = crlf(TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n");
static const std::string ENTRY_3 =
    crlf(TEXT_HEADER +
         "$ Entry #3 -- FAFQ\n"
         "5          0          4294967295 0          0          0          "
         "0          \n\n");

// The text file of the fixture's whole table, as -rt writes it.
static std::string whole_text()
{
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    (void)run_quillorn(folder, {"-rt", "t"});
    return folder.read("T.FRT");
}

// Every command, with `given` as typed and `up` as the program names it.
static std::vector<named_run> runs_named(const std::string& given,
                                         const std::string& up)
{
    const std::string text = up + ".FRT";
    const std::string bin = up + ".FRB";
    const std::string table = whole_text();
    return {
        {{"-rt", given}, {}, retrieved(text), text, table},
        {{"-rb", given}, {}, retrieved(bin), bin, bin_file(fixture_table())},
        {{"-e", given, "3", "3"}, {}, appended(3, 3, text), text, ENTRY_3},
        {{"-pt", given},
         {{text, TEXT}},
         patched(text),
         "doom.exe",
         game_with_table(
             table_with(fixture_table(), {{1, {1, 2, 3, 4, 5, 6, 7}}}))},
        {{"-pb", given},
         {{bin, bin_file(flipped_table())}},
         patched(bin),
         "doom.exe",
         game_with_table(flipped_table())},
        {{"-ct", given, given},
         {{text, TEXT}},
         converted_to_binary(text, bin),
         bin,
         bin_file(table_with(zero_table(), {{1, {1, 2, 3, 4, 5, 6, 7}}}))},
        {{"-cb", given, given},
         {{bin, bin_file(fixture_table())}},
         converted_to_text(bin, text),
         text,
         table},
    };
}

// The file exists under exactly the name the message gives, in the folder
// the run was in: no letter changed, no folder made of a look-alike slash.
TEST(Names, InAnyLanguage)
{
    struct name_case {
        std::string what, given, up;
    };
    const name_case names[] = {
        {"Cyrillic", "таблица", "таблица"},
        {"CJK", "表", "表"},
        {"accented, mixed with ASCII", "łódź-é", "łóDź-é"},
        {"full-width slash", "a\uff0fb", "A\uff0fB"},
    };
    for (const name_case& name : names)
        for (const named_run& run : runs_named(name.given, name.up))
            check_case({name.what + " " + run.args[0],
                        run.args,
                        run.before,
                        0,
                        run.out,
                        "",
                        {{run.file, run.bytes}}});
}

static std::string upper(std::string name)
{
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return name;
}

static std::string device_error(const std::string& name)
{
    return "Error: set_ext(): " + name + " is a device name\n";
}

// Windows keeps these names for devices in every folder, so a file of that
// name is refused before anything is opened; POSIX makes it a file.
TEST(Names, DeviceNames)
{
    const std::vector<std::string> devices = {
        "nul", "AUX", "com1", "Lpt9", "Prn", "CON", "com\u00b9", "LPT\u00b3"};
    for (const std::string& given : devices)
        for (const named_run& run : runs_named(given, upper(given))) {
            std::string what = given + " " + run.args[0];
            if (under_wine())
                check_case({what,
                            run.args,
                            run.before,
                            255,
                            "",
                            device_error(upper(given)),
                            {}});
            else
                check_case({what,
                            run.args,
                            run.before,
                            0,
                            run.out,
                            "",
                            {{run.file, run.bytes}}});
        }
    if (!under_wine())
        return;
    // With an extension, spaces before it, or in another folder.
    for (const char* given :
         {"prn.frt", "con .frt", "Aux  .FRT", "mods\\aux", "mods/com0.frt"})
        check_case({given,
                    {"-rt", given},
                    {{"MODS/x", ""}},
                    255,
                    "",
                    device_error(upper(given)),
                    {}});
}

// A file on the disk is found under a name that differs from it in the case
// of its letters, A and Z too, but not in the bytes just outside them: '@'
// and '`', '[' and '{' are no pair of cases.
TEST(Names, CaseBlindAtTheEndsOfTheAlphabet)
{
    const std::string game = game_with_table(
        table_with(fixture_table(), {{1, {1, 2, 3, 4, 5, 6, 7}}}));
    auto found = [&](const std::string& disk, const std::string& given,
                     const std::string& named) {
        return e2e_case{disk + " as " + given, {"-pt", given},
                        {{disk, TEXT}},        0,
                        patched(named),        "",
                        {{"doom.exe", game}}};
    };
    auto not_found = [](const std::string& disk, const std::string& given,
                        const std::string& named) {
        return e2e_case{disk + " as " + given,
                        {"-pt", given},
                        {{disk, TEXT}},
                        255,
                        "",
                        cannot_open(named),
                        {}};
    };
    const e2e_case rows[] = {
        found("a.frt", "a", "A.FRT"),     found("z.frt", "Z", "Z.FRT"),
        found("Az.Frt", "aZ", "AZ.FRT"),  not_found("`.frt", "@", "@.FRT"),
        not_found("@.frt", "`", "`.FRT"), not_found("{.frt", "[", "[.FRT"),
        not_found("[.frt", "{", "{.FRT"),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

// A name in the folder that is not UTF-8 hides no other name from the
// case-blind lookup: not the game's, not a patch file's.
TEST(Names, NotUtf8BesideTheOthers)
{
    SKIP_UNDER_WINE("a Windows folder holds no name that is not UTF-8");
    const std::string game = fixture_game_file();
    const std::string flipped = bin_file(flipped_table());
    const e2e_case rows[] = {
        {"the game",
         {"-rb", "x"},
         {{"Doom.exe", game}, {"A\xff", "a"}},
         0,
         retrieved("X.FRB"),
         "",
         {{"X.FRB", bin_file(fixture_table())}}},
        {"a patch file",
         {"-pb", "mine"},
         {{"doom.exe", game}, {"Mine.frb", flipped}, {"\xff.frb", "b"}},
         0,
         patched("MINE.FRB"),
         "",
         {{"doom.exe", game_with_table(flipped_table())}}},
    };
    for (const e2e_case& row : rows)
        check_case(row, {}, false);
}
