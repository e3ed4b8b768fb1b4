/*
 * Checks the operand routines mostly through tables of rows, each run under a SCOPED_TRACE that
 * names the failing row. The set_ext tests share the global file_names slots, so the helpers first
 * fill them with known text; a slot that should stay untouched can then be told from one that was
 * written. Refusals go through expect_refused, which catches the run_end that fail() throws and
 * compares the message, the status and both slots.
 */
#include "cli/operands.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/fail.h"
#include "common/tables.h"

TEST(UpperCase, OnlyAsciiLettersChange)
{
    // The bytes next to 'a' and 'z', and one above 127, stay as they are.
    std::string arg = "-rt a`{z@[Z09.frb\xe4\xff";
    upper_case(arg.data());
    // Where char is signed, the last two bytes are negative and fall below 'a'; where it is
    // unsigned, they lie above 'z'. Either way they pass through unchanged.
    EXPECT_EQ(arg, "-RT A`{Z@[Z09.FRB\xe4\xff");
}

TEST(FindOption, MatchesWholeWordInAnyCaseAnywhere)
{
    struct row {
        std::vector<const char*> args;
        bool found;
    };
    // The near misses matter as much as the hits: "-co" is a prefix of the word, "-conx" extends
    // it and "con" lacks the dash, so a prefix or substring match would fail here.
    const row rows[] = {
        {{"quillorn", "-rt", "t", "-con"}, true},
        {{"quillorn", "-Con", "-rt", "t"}, true},
        {{"quillorn", "-rt", "-cON", "t"}, true},
        {{"-CON"}, true},  // element 0 is searched too
        {{"quillorn", "-rt", "-co", "-conx", "con"}, false},
        {{}, false},
    };
    for (const row& r : rows) {
        std::vector<char*> argv;
        for (const char* a : r.args)
            argv.push_back(const_cast<char*>(a));
        // find_option has no count to go by, so the list needs its null end; for the empty row
        // this is the only element.
        argv.push_back(nullptr);
        // back() on an empty vector is undefined, hence the separate label for the row without
        // arguments.
        SCOPED_TRACE(r.args.empty() ? "(none)" : r.args.back());
        EXPECT_EQ(find_option(argv.data(), "-CON"), r.found);
    }
}

TEST(ParseEntryNumber, ReadsSignAndDigitsAndWrapsTo16Bits)
{
    struct row {
        const char* arg;
        short value;
    };
    // White space is skipped only before the sign and a single sign is taken. In "--3", "+-3" and
    // "- 3" the next character is therefore no digit, and the value stays 0.
    const row rows[] = {
        {"5", 5},
        {"511", 511},
        {" \t\n+7", 7},
        {"\v\f\r8", 8},
        {"-1", -1},
        {"12x3", 12},
        {"x", 0},
        {"", 0},
        {"--3", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"3 4", 3},
        {"32767", 32767},
        {"32768", -32768},
        {"65535", -1},
        {"65536", 0},
        {"65537", 1},
        {"-32769", 32767},
        {"99999999999999999999", -1},  // 10^20 - 1 is 65,535 mod 65,536
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        EXPECT_EQ(parse_entry_number(r.arg), r.value);
    }
}

// Both texts are shorter than any real result needs to be distinct from, so a slot that still
// holds one was not written.
static void fill_slots()
{
    std::strcpy(file_names[0].data(), "OLD0");
    std::strcpy(file_names[1].data(), "OLD1");
}

TEST(SetExt, NamesThePatchFile)
{
    struct row {
        const char* name;
        int ext;
        const char* stored;
    };
    // A name that already has its extension is stored with its letter case untouched; one without
    // gains the upper-case form from ext_table.
    const row rows[] = {
        {"TABLE", EXT_BINARY, "TABLE.FRB"},
        {"TABLE", EXT_TEXT, "TABLE.FRT"},
        {"TABLE.FRB", EXT_BINARY, "TABLE.FRB"},
        {"table.frb", EXT_BINARY, "table.frb"},  // kept as given
        {"Table.fRt", EXT_TEXT, "Table.fRt"},
        {"A/B", EXT_BINARY, "A/B.FRB"},
        // Dots before the last "/" or "\" are in folder names.
        {"./TABLE.FRT", EXT_TEXT, "./TABLE.FRT"},
        {"../TABLE", EXT_TEXT, "../TABLE.FRT"},
        {"..\\TABLE.FRT", EXT_TEXT, "..\\TABLE.FRT"},
        {"V1.2/T", EXT_BINARY, "V1.2/T.FRB"},
        {"V1.2\\T", EXT_BINARY, "V1.2\\T.FRB"},
        {"A.B\\C.D/E", EXT_TEXT, "A.B\\C.D/E.FRT"},
        {"A.B/C.D\\E.frb", EXT_BINARY, "A.B/C.D\\E.frb"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fill_slots();
        set_ext("-RB", r.name, r.ext, 1);
        EXPECT_STREQ(file_names[1].data(), r.stored);
        // Slot 0 must keep its filler, which shows that the write went to the slot asked for.
        EXPECT_STREQ(file_names[0].data(), "OLD0");
    }
}

// Runs set_ext where it must fail: the message, status 255, no slot written.
static void expect_refused(const std::string& name, int ext,
                           const std::string& message)
{
    SCOPED_TRACE(name);
    fill_slots();
    // The capture relies on fail() printing at once. After a call to hold_failure() in the same
    // process, a message that fits the buffer would be kept back and the captured text would be
    // empty.
    testing::internal::CaptureStderr();
    // No refusal gives -1, so a set_ext that returns normally fails the status check below.
    int status = -1;
    try {
        set_ext("-RB", name.c_str(), ext, 0);
    } catch (const run_end& end) {
        status = end.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    EXPECT_EQ(status, EXIT_FAILED);
    EXPECT_STREQ(file_names[0].data(), "OLD0");
    EXPECT_STREQ(file_names[1].data(), "OLD1");
}

TEST(SetExt, RefusesAnotherExtension)
{
    struct row {
        const char* name;
        int ext;
        const char* shown;
    };
    // The extension runs from the first "." after the last "/" or "\" to
    // the end.
    const row rows[] = {
        {"TABLE.TXT", EXT_TEXT, ".TXT"},
        {"TABLE.FRB", EXT_TEXT, ".FRB"},
        {"TABLE.FRT", EXT_BINARY, ".FRT"},
        {"TABLE.", EXT_BINARY, "."},
        {"TABLE.FRB.FRB", EXT_BINARY, ".FRB.FRB"},
        {"../TABLE.FRB", EXT_TEXT, ".FRB"},
        {"V1.2/T.TXT", EXT_BINARY, ".TXT"},
        {"A.B\\C.D/E.F.FRB", EXT_BINARY, ".F.FRB"},
        {"A/..", EXT_TEXT, ".."},
        {"TABLE.FR", EXT_BINARY, ".FR"},
        {"TABLE.FRBX", EXT_BINARY, ".FRBX"},
    };
    // The message shows the whole tail from the first dot of the base name. "A/.." also has
    // nothing before its dot, but the extension is checked first, so ".." is reported as the wrong
    // extension.
    for (const row& r : rows)
        expect_refused(r.name, r.ext,
                       std::string("Error: set_ext(): ") + r.shown +
                           " is not a valid extension\n");
}

// Two cases lead to this message: the base name starts with the right extension, as in "A/.FRB",
// or it is empty, as in "DIR.D/", where the folder's dot is not looked at.
TEST(SetExt, RefusesANameWithNothingBeforeItsExtension)
{
    // A wrong extension is still named as such: only names that once made a
    // hidden file get the new message.
    for (const char* name : {"", ".FRB", ".frb", "DIR.D/", "A/.FRB", "A\\"})
        expect_refused(name, EXT_BINARY,
                       "Error: set_ext(): -RB needs a file name\n");
    expect_refused(".FRT", EXT_BINARY,
                   "Error: set_ext(): .FRT is not a valid extension\n");
}

TEST(SetExt, NameMustFitASlot)
{
    // The longest text a slot can hold, since one byte goes to the terminating null.
    const std::size_t longest = FILE_NAME_SIZE - 1;
    const std::string bare(longest - 4, 'A');  // 251 + ".FRB" is 255
    set_ext("-RB", bare.c_str(), EXT_BINARY, 0);
    EXPECT_EQ(std::string(file_names[0].data()), bare + ".FRB");
    const std::string given = bare + ".FRB";
    // The same 255 characters must fit when the extension is typed, because nothing is added to
    // the length then.
    set_ext("-RB", given.c_str(), EXT_BINARY, 1);
    EXPECT_EQ(std::string(file_names[1].data()), given);
    // A dot in a folder name does not spare the extension its room.
    const std::string dotted = "V1.2/" + bare.substr(5);
    set_ext("-RB", dotted.c_str(), EXT_BINARY, 0);
    EXPECT_EQ(std::string(file_names[0].data()), dotted + ".FRB");

    // Each name comes to 256 characters, one too many: the first and last are 252 plus the 4 of
    // ".FRB", the middle one is 256 as typed.
    for (const std::string& name : {bare + "A", "A" + given, dotted + "A"}) {
        expect_refused(name, EXT_BINARY,
                       "Error: set_ext(): " + name + " is too long\n");
    }
}
