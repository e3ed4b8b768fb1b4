#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/tables.h"
#include "e2e.h"
#include "game_fixture.h"

static const std::string HEADER = ".FORVERISON 1.2\n\n\n";
static const std::string RANGE_ERROR =
    "Invalid range entered: range must be between 0 and 511\n";

static std::string name_of(std::uint32_t first_value)
{
    std::string record =
        fixture_name_record(first_value < FRAME_NAME_COUNT ? first_value : 0);
    return record.substr(0, record.find('\0'));
}

// One block of entry n of `table` (14,336 bytes), built from the format
// strings, as an independent check of the writer over many entries.
static std::string block(const std::string& table, int n, bool condensed)
{
    const auto* p =
        reinterpret_cast<const unsigned char*>(table.data()) + n * 28;
    std::string text = condensed ? "$" + std::to_string(n) + "\n"
                                 : "$ Entry #" + std::to_string(n) + " -- " +
                                       name_of(load_le32(p)) + "\n";
    for (int f = 0; f < FRAME_FIELDS; ++f) {
        char value[16];
        std::snprintf(value, sizeof value, condensed ? "%u " : "%-11u",
                      load_le32(p + 4 * f));
        text += value;
    }
    return text + "\n\n";
}

static std::string dump(const std::string& table, int first, int last,
                        bool condensed)
{
    std::string text = HEADER;
    for (int n = first; n <= last; ++n)
        text += block(table, n, condensed);
    return crlf(text);
}

// The fixture's entries in reverse order, so that a table read from a
// binary patch file differs from the game file's.
static std::string reversed_table()
{
    std::string table = fixture_table();
    std::string out;
    for (int n = FRAME_COUNT - 1; n >= 0; --n)
        out += table.substr(n * 28, 28);
    return out;
}

// A run that succeeds, printing `out` and leaving `file` holding `bytes`.
static e2e_case writes(const std::string& name,
                       const std::vector<std::string>& args,
                       const std::string& out, const std::string& file,
                       const std::string& bytes, const file_map& before = {})
{
    return {name, args, before, 0, out, "", {{file, bytes}}};
}

TEST(TextWriter, BlocksAsWritten)
{
    const std::string entry3 =
        "$ Entry #3 -- FAFQ\n"
        "5          0          4294967295 0          0          0          "
        "0          \n\n";
    const std::string names =
        "$ Entry #7 -- ABCDEFGH\n"
        "7          4044       820        714        1298322944 7033562    "
        "553350     \n\n"
        "$ Entry #8 -- FAIQ\n"
        "8          700        19         2236       2091705    14111131   "
        "18269405   \n\n"
        "$ Entry #9 -- S9X2\n"
        "9          54185      6974       384572     581191296  1302       "
        "53         \n\n";
    const std::string past_names =
        "$ Entry #104 -- FEAQ\n"
        "104        24981      771406944  2057       28562867   62382      "
        "1264       \n\n"
        "$ Entry #105 -- FAAQ\n"
        "105        6          375        1005966328 1351       115087     "
        "196        \n\n";
    const std::string condensed =
        "$1\n1 545786 5 0 642503 7903 45485811 \n\n"
        "$2\n2 40184663 9 3421 147456 18781 72060 \n\n"
        "$3\n5 0 4294967295 0 0 0 0 \n\n";
    const std::string last_two = "$510\n30 106415 9008500 48720 10628 160 "
                                 "888861 \n\n"
                                 "$511\n31 213 452156280 878 747551 1 3 \n\n";
    std::vector<e2e_case> rows = {
        writes("one entry", {"-e", "t", "3", "3"},
               "Entries 3 to 3 appended to T.FRT", "T.FRT",
               crlf(HEADER + entry3)),
        writes("name without NUL, digits in a name, swapped range",
               {"-e", "t", "9", "7"}, "Entries 9 to 7 appended to T.FRT",
               "T.FRT", crlf(HEADER + names)),
        writes("first value 105 borrows record 0", {"-e", "t", "104", "105"},
               "Entries 104 to 105 appended to T.FRT", "T.FRT",
               crlf(HEADER + past_names)),
        writes("condensed", {"-e", "t", "1", "3", "-con"},
               "Entries 1 to 3 appended to T.FRT", "T.FRT",
               crlf(HEADER + condensed)),
        writes("condensed, last entries", {"-E", "t", "511", "510", "-CON"},
               "Entries 511 to 510 appended to T.FRT", "T.FRT",
               crlf(HEADER + last_two)),
        writes("added to the end of a file", {"-e", "t", "3", "3"},
               "Entries 3 to 3 appended to T.FRT", "T.FRT",
               "kept as it is" + crlf(HEADER + entry3),
               {{"T.FRT", "kept as it is"}}),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(TextWriter, WholeTable)
{
    const std::string table = fixture_table();
    const std::string other = reversed_table();
    const std::string standard = dump(table, 0, 511, false);
    const std::string condensed = dump(table, 0, 511, true);
    const std::string retrieved =
        "Frame table retrieved from DOOM.EXE and written to T.FRT\n";
    const std::string converted = "B.FRB converted to text format in T.FRT\n";
    std::vector<e2e_case> rows = {
        writes("standard", {"-rt", "t"}, retrieved, "T.FRT", standard),
        writes("-con last", {"-rt", "t", "-con"}, retrieved, "T.FRT",
               condensed),
        writes("-CON upper case", {"-RT", "t", "-CON"}, retrieved, "T.FRT",
               condensed),
        writes("-Con after another word", {"-Rt", "t", "extra", "-Con"},
               retrieved, "T.FRT", condensed),
        writes("-con in the operand's place names the file",
               {"-rt", "-con", "t"},
               "Frame table retrieved from DOOM.EXE and written to -CON.FRT\n",
               "-CON.FRT", condensed),
        writes("only the whole word", {"-rt", "t", "-cons", "con", "-co"},
               retrieved, "T.FRT", standard),
        writes("replaces a longer file", {"-rt", "t"}, retrieved, "T.FRT",
               standard, {{"T.FRT", std::string(100000, 'x')}}),
        writes("from a binary file", {"-cb", "b", "t"}, converted, "T.FRT",
               dump(other, 0, 511, false), {{"B.FRB", bin_file(other)}}),
        writes("from a binary file, condensed", {"-cb", "b", "t", "-CON"},
               converted, "T.FRT", dump(other, 0, 511, true),
               {{"B.FRB", bin_file(other)}}),
        {"bad binary file: text file untouched",
         {"-cb", "b", "t"},
         {{"B.FRB", bin_file(other).substr(1)}, {"T.FRT", "old"}},
         255,
         "",
         "\nB.FRB is not a valid binary patch file!\n",
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(TextWriter, EntryOperands)
{
    const std::string table = fixture_table();
    std::vector<e2e_case> rows = {
        writes("no digits read as 0", {"-e", "t", "x", "3"},
               "Entries 0 to 3 appended to T.FRT", "T.FRT",
               dump(table, 0, 3, false)),
        writes("white space and plus", {"-e", "t", " +5", "2", "-con"},
               "Entries 5 to 2 appended to T.FRT", "T.FRT",
               dump(table, 2, 5, true)),
        writes("wrapped modulo 65536", {"-e", "t", "65539", "65536", "-con"},
               "Entries 3 to 0 appended to T.FRT", "T.FRT",
               dump(table, 0, 3, true)),
        writes("whole table", {"-e", "t", "511", "0"},
               "Entries 511 to 0 appended to T.FRT", "T.FRT",
               dump(table, 0, 511, false)),
        {"folder missing",
         {"-e", "none/t", "1", "1"},
         {},
         255,
         "",
         "Error: file_open(): Cannot open NONE/T.FRT!\n",
         {}},
    };
    const std::vector<std::vector<std::string>> out_of_range = {
        {"0", "512"},   {"-1", "3"},    {"3", "-1"},     {"512", "600"},
        {"32768", "0"}, {"0", "65535"}, {"-32769", "0"},
    };
    for (const auto& range : out_of_range) {
        std::vector<std::string> args = {"-e", "t", range[0], range[1]};
        rows.push_back({"absent " + range[0] + " " + range[1],
                        args,
                        {},
                        255,
                        "",
                        RANGE_ERROR,
                        {{"T.FRT", std::nullopt}}});
        rows.push_back({"present " + range[0] + " " + range[1],
                        args,
                        {{"T.FRT", "old"}},
                        255,
                        "",
                        RANGE_ERROR,
                        {}});
    }
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(TextWriter, TwoAppendsLeaveTwoHeaders)
{
    const std::string table = fixture_table();
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    run_result first = run_quillorn(folder, {"-e", "t", "3", "3"});
    run_result second = run_quillorn(folder, {"-e", "t", "1", "2", "-con"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "Entries 3 to 3 appended to T.FRT");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "Entries 1 to 2 appended to T.FRT");
    EXPECT_EQ(folder.read("T.FRT"),
              dump(table, 3, 3, false) + dump(table, 1, 2, true));
}

TEST(TextWriter, WriteFailureNamesTheFile)
{
    const std::vector<std::vector<std::string>> commands = {
        {"-rt", "t"}, {"-cb", "b", "t"}, {"-e", "t", "0", "511"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        scratch folder;
        folder.write("doom.exe", fixture_game_file());
        folder.write("B.FRB", bin_file(fixture_table()));
        ASSERT_EQ(::symlink("/dev/full", folder.path("T.FRT").c_str()), 0);
        run_result result = run_quillorn(folder, args);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Error: write_text_file(): Cannot write T.FRT!\n");
        EXPECT_EQ(folder.read("doom.exe"), fixture_game_file());
    }
}

TEST(TextWriter, FailedAppendLeavesFileAsItWas)
{
    // The whole table is one write of about 52 KB; the limit lets part of
    // it through. It holds for the output streams too, so it stays above
    // the length of any message.
    const std::string old = dump(fixture_table(), 0, 19, false);
    const long long limit = static_cast<long long>(old.size());
    for (bool existed : {true, false}) {
        for (long long room : {0LL, 1LL, 4000LL, 50000LL}) {
            SCOPED_TRACE(std::to_string(existed) + " " + std::to_string(room));
            scratch folder;
            folder.write("doom.exe", fixture_game_file());
            if (existed)
                folder.write("T.FRT", old);
            run_result result = run_quillorn_fsize(
                folder, {"-e", "t", "0", "511"}, limit + room);
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err,
                      "Error: write_text_file(): Cannot write T.FRT!\n");
            if (existed)
                EXPECT_EQ(folder.read("T.FRT"), old);
            else
                EXPECT_FALSE(folder.exists("T.FRT"));
        }
    }
}
