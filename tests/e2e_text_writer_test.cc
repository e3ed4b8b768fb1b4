/*
 * Runs the program in scratch folders to check the text files it writes: headings and columns, the
 * choice of entries, adding to an existing file, and a write that fails part-way. Most tests fill
 * a list of cases and pass them to check_case; tests that need several runs in one folder, or a
 * limit on file size, start the program themselves. Expected text is either spelled out by hand or
 * built by dump() from block() and name_of(), which work from table bytes, not from the program's
 * output. The later tests also read the text back and compare the resulting table with its source.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

// Expected as the whole error output, whichever of the two operands is out of range.
static const std::string RANGE_ERROR =
    "Invalid range entered: range must be between 0 and 511\n";

// Gives the name a heading shows for an entry whose first value is first_value. Values from
// GAME_NAME_RECORDS up have no record and borrow record 0, so 105 gives the same name as 0.
// Control bytes are not handled here, so tests that put them in a name must supply the expected
// heading themselves.
static std::string name_of(std::uint32_t first_value)
{
    std::string record =
        fixture_name_record(first_value < GAME_NAME_RECORDS ? first_value : 0);
    // A name that fills its record has no NUL; find() then returns npos and substr() keeps the
    // whole record.
    return record.substr(0, record.find('\0'));
}

// One block of entry n of `table` (14,336 bytes), built from the format
// strings, as an independent check of the writer over many entries.
static std::string block(const std::string& table, int n, bool condensed)
{
    // An entry is seven 4-byte values, 28 bytes, so entry 3 starts at byte 84.
    const std::size_t at = n * GAME_ENTRY_SIZE;
    // The condensed heading is just "$3"; the standard one also carries the name picked by the
    // entry's first value, as in "$ Entry #3 -- FAFQ".
    std::string text = condensed
                           ? "$" + std::to_string(n)
                           : TEXT_HEADING + std::to_string(n) +
                                 TEXT_NAME_AFTER + name_of(le32_at(table, at));
    text += "\n";
    // Standard values are padded with spaces to a fixed column, so "5" takes as much room as
    // "4294967295" and its space. Condensed values keep their own length, for which the resize
    // changes nothing, and get one space. Either way the last value is followed by a space too,
    // which belongs to the expected bytes.
    for (int f = 0; f < GAME_FIELDS; ++f) {
        std::string value = std::to_string(le32_at(table, at + 4 * f));
        value.resize(condensed ? value.size() : TEXT_COLUMN, ' ');
        text += condensed ? value + " " : value;
    }
    // One line feed ends the values and the second makes the empty line between blocks. Both are
    // bare here, as dump() turns line ends into CR LF for the whole text at once.
    return text + "\n\n";
}

// Expected text for entries first to last, both included, under one header. It counts upwards
// only: with first above last it would return the bare header, so callers give a swapped range in
// rising order.
static std::string dump(const std::string& table, int first, int last,
                        bool condensed)
{
    std::string text = TEXT_HEADER;
    for (int n = first; n <= last; ++n)
        text += block(table, n, condensed);
    return crlf(text);
}

// A run that succeeds, printing `out` and leaving `file` holding `bytes`.
static e2e_case writes(const std::string& name,
                       const std::vector<std::string>& args,
                       const std::string& out, const std::string& file,
                       const std::string& bytes, const file_map& before = {})
{
    // The 0 is the exit status and the empty string the error output, so a run that works but
    // prints a warning does not match.
    return {name, args, before, 0, out, "", {{file, bytes}}};
}

// The blocks are written out by hand rather than built by block(), so a mistake shared by the
// program and the helpers would still show here.
TEST(TextWriter, BlocksAsWritten)
{
    const std::string entry3 =
        "$ Entry #3 -- FAFQ\n"
        "5          0          4294967295 0          0          0          "
        "0          \n\n";
    // The operands of this case are 9 and 7: the blocks still come in rising order, while the
    // message repeats the operands as given. ABCDEFGH fills all 8 bytes of its record.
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
    // Record 104 is the last one, so first value 104 shows its own name, FEAQ, and 105 falls back
    // to FAAQ from record 0.
    const std::string past_names =
        "$ Entry #104 -- FEAQ\n"
        "104        24981      771406944  2057       28562867   62382      "
        "1264       \n\n"
        "$ Entry #105 -- FAAQ\n"
        "105        6          375        1005966328 1351       115087     "
        "196        \n\n";
    // Condensed blocks leave out the name, and entry 3 shows that its first value, 5, is still
    // written as a number.
    const std::string condensed =
        "$1\n1 545786 5 0 642503 7903 45485811 \n\n"
        "$2\n2 40184663 9 3421 147456 18781 72060 \n\n"
        "$3\n5 0 4294967295 0 0 0 0 \n\n";
    const std::string last_two = "$510\n30 106415 9008500 48720 10628 160 "
                                 "888861 \n\n"
                                 "$511\n31 213 452156280 878 747551 1 3 \n\n";
    std::vector<e2e_case> rows = {
        writes("one entry", {"-e", "t", "3", "3"}, appended(3, 3, "T.FRT"),
               "T.FRT", crlf(TEXT_HEADER + entry3)),
        writes("name without NUL, digits in a name, swapped range",
               {"-e", "t", "9", "7"}, appended(9, 7, "T.FRT"), "T.FRT",
               crlf(TEXT_HEADER + names)),
        writes("first value 105 borrows record 0", {"-e", "t", "104", "105"},
               appended(104, 105, "T.FRT"), "T.FRT",
               crlf(TEXT_HEADER + past_names)),
        writes("condensed", {"-e", "t", "1", "3", "-con"},
               appended(1, 3, "T.FRT"), "T.FRT", crlf(TEXT_HEADER + condensed)),
        writes("condensed, last entries", {"-E", "t", "511", "510", "-CON"},
               appended(511, 510, "T.FRT"), "T.FRT",
               crlf(TEXT_HEADER + last_two)),
        writes("added to the end of a file", {"-e", "t", "3", "3"},
               appended(3, 3, "T.FRT"), "T.FRT",
               crlf("kept as it is\n" + TEXT_HEADER + entry3),
               {{"T.FRT", crlf("kept as it is\n")}}),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

// Entry numbers of one to three digits, values at both ends of their
// column, and names with a space, a control byte and no NUL.
TEST(TextWriter, HeadingsAndColumnsAtTheirEdges)
{
    // The widest value a field can hold: 10 digits, which leave a single space in an 11-character
    // column.
    const std::uint32_t max = 4294967295U;
    // The first value of an entry also picks its name: 20, 21 and 22 lead to the records replaced
    // below, 104 to the last record, and the maximum in entry 9 is past the records and so shows
    // record 0.
    const std::string table =
        table_with(fixture_table(), {{0, {0, max, 0, max, 0, max, 0}},
                                     {9, {max, 0, max, 0, max, 0, max}},
                                     {10, {20, 1, 22, 333, 4444, 55555, 6}},
                                     {99, {21, 0, 0, 0, 0, 0, 0}},
                                     {100, {22, 9, 9, 9, 9, 9, 9}},
                                     {511, {104, 0, 0, 0, 0, 0, max}}});
    std::string game = game_with_table(table);
    // The explicit length of 8 keeps the NULs, which a string made from the literal alone would
    // stop at. The literal after \x1f is split because C and D are hex digits and would be read as
    // part of the escape. "8 BYTES!" is exactly 8 bytes, so it needs neither.
    const std::pair<int, std::string> names[] = {
        {20, std::string("TWO WAY\0", 8)},
        {21, std::string("AB\x1f"
                         "CD\0\0\0",
                         8)},
        {22, "8 BYTES!"}};
    // Each name is as long as the record it replaces; a shorter or longer one would shift
    // everything behind it in the game file.
    for (const auto& [record, bytes] : names)
        game.replace(GAME_NAMES_OFFSET + record * GAME_NAME_SIZE,
                     GAME_NAME_SIZE, bytes);
    const std::string first =
        "$ Entry #0 -- FAAQ\n"
        "0          4294967295 0          4294967295 0          4294967295 "
        "0          \n\n";
    const std::string nine_ten =
        "$ Entry #9 -- FAAQ\n"
        "4294967295 0          4294967295 0          4294967295 0          "
        "4294967295 \n\n"
        "$ Entry #10 -- TWO WAY\n"
        "20         1          22         333        4444       55555      "
        "6          \n\n";
    // The name of entry 99 stops at the byte 0x1F, so the CD behind it is not shown.
    const std::string ninety_nine_hundred =
        "$ Entry #99 -- AB\n"
        "21         0          0          0          0          0          "
        "0          \n\n"
        "$ Entry #100 -- 8 BYTES!\n"
        "22         9          9          9          9          9          "
        "9          \n\n";
    const std::string last =
        "$ Entry #511 -- FEAQ\n"
        "104        0          0          0          0          0          "
        "4294967295 \n\n";
    const std::string condensed = "$0\n0 4294967295 0 4294967295 0 "
                                  "4294967295 0 \n\n";
    const std::string condensed_last = "$511\n104 0 0 0 0 0 4294967295 \n\n";
    // These cases bring their own doom.exe, as the expected text depends on the changed table and
    // names.
    const file_map before = {{"doom.exe", game}};
    std::vector<e2e_case> rows = {
        writes("entry 0", {"-e", "t", "0", "0"}, appended(0, 0, "T.FRT"),
               "T.FRT", crlf(TEXT_HEADER + first), before),
        writes("entries 9 and 10", {"-e", "t", "9", "10"},
               appended(9, 10, "T.FRT"), "T.FRT", crlf(TEXT_HEADER + nine_ten),
               before),
        writes("entries 99 and 100", {"-e", "t", "99", "100"},
               appended(99, 100, "T.FRT"), "T.FRT",
               crlf(TEXT_HEADER + ninety_nine_hundred), before),
        writes("entry 511", {"-e", "t", "511", "511"},
               appended(511, 511, "T.FRT"), "T.FRT", crlf(TEXT_HEADER + last),
               before),
        writes("entry 0, condensed", {"-e", "t", "0", "0", "-con"},
               appended(0, 0, "T.FRT"), "T.FRT", crlf(TEXT_HEADER + condensed),
               before),
        writes("entry 511, condensed", {"-e", "t", "511", "511", "-con"},
               appended(511, 511, "T.FRT"), "T.FRT",
               crlf(TEXT_HEADER + condensed_last), before),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(TextWriter, WholeTable)
{
    const std::string table = fixture_table();
    // The conversions from B.FRB use a different table from the game's, so text taken from the
    // wrong source would not match.
    const std::string other = reversed_table();
    const std::string standard = dump(table, 0, 511, false);
    const std::string condensed = dump(table, 0, 511, true);
    const std::string done = retrieved("T.FRT");
    const std::string converted = converted_to_text("B.FRB", "T.FRT");
    // The option counts in upper or lower case and after other words, but has to match as a whole:
    // "-cons", "con" and "-co" leave the standard form. Right after "-rt" the word "-con" does
    // both jobs, naming -CON.FRT and choosing the condensed form. The 100,000 bytes of the old
    // file are more than the new text, so a file not cut to length would keep a tail of "x". The
    // bad binary file is one byte short.
    std::vector<e2e_case> rows = {
        writes("standard", {"-rt", "t"}, done, "T.FRT", standard),
        writes("-con last", {"-rt", "t", "-con"}, done, "T.FRT", condensed),
        writes("-CON upper case", {"-RT", "t", "-CON"}, done, "T.FRT",
               condensed),
        writes("-Con after another word", {"-Rt", "t", "extra", "-Con"}, done,
               "T.FRT", condensed),
        writes("-con in the operand's place names the file",
               {"-rt", "-con", "t"}, retrieved("-CON.FRT"), "-CON.FRT",
               condensed),
        writes("only the whole word", {"-rt", "t", "-cons", "con", "-co"}, done,
               "T.FRT", standard),
        writes("replaces a longer file", {"-rt", "t"}, done, "T.FRT", standard,
               {{"T.FRT", std::string(100000, 'x')}}),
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
         not_binary_patch("B.FRB"),
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

// Operands are turned into numbers before the range check, and the message shows the numbers, not
// the words typed.
TEST(TextWriter, EntryOperands)
{
    const std::string table = fixture_table();
    // The wrapped case works out as 65539 - 65536 = 3 and 65536 - 65536 = 0, so entries 0 to 3 are
    // written.
    std::vector<e2e_case> rows = {
        writes("no digits read as 0", {"-e", "t", "x", "3"},
               appended(0, 3, "T.FRT"), "T.FRT", dump(table, 0, 3, false)),
        writes("white space and plus", {"-e", "t", " +5", "2", "-con"},
               appended(5, 2, "T.FRT"), "T.FRT", dump(table, 2, 5, true)),
        writes("wrapped modulo 65536", {"-e", "t", "65539", "65536", "-con"},
               appended(3, 0, "T.FRT"), "T.FRT", dump(table, 0, 3, true)),
        writes("whole table", {"-e", "t", "511", "0"},
               appended(511, 0, "T.FRT"), "T.FRT", dump(table, 0, 511, false)),
        {"folder missing",
         {"-e", "none/t", "1", "1"},
         {},
         255,
         "",
         cannot_open("NONE/T.FRT"),
         {}},
    };
    // Pairs that stay outside 0 to 511 even after wrapping modulo 65536: -32769 becomes 32767, and
    // 65535 is the same as -1. One bad operand is enough, in either place.
    const std::vector<std::vector<std::string>> out_of_range = {
        {"0", "512"},   {"-1", "3"},    {"3", "-1"},     {"512", "600"},
        {"32768", "0"}, {"0", "65535"}, {"-32769", "0"},
    };
    for (const auto& range : out_of_range) {
        std::vector<std::string> args = {"-e", "t", range[0], range[1]};
        // The range has to be refused before the text file is opened for writing, or an empty
        // T.FRT would be left behind.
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
    // Both runs use the same folder, so the first creates T.FRT and the second adds to it. The
    // forms differ to show that the second run leaves the earlier text in its own form.
    run_result first = run_quillorn(folder, {"-e", "t", "3", "3"});
    run_result second = run_quillorn(folder, {"-e", "t", "1", "2", "-con"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, appended(3, 3, "T.FRT"));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, appended(1, 2, "T.FRT"));
    EXPECT_EQ(folder.read("T.FRT"),
              dump(table, 3, 3, false) + dump(table, 1, 2, true));
}

TEST(TextWriter, FailedAppendLeavesFileAsItWas)
{
    // The whole table is one write of about 52 KB; the limit lets part of
    // it through. It holds for the output streams too, so it stays above
    // the length of any message.
    const std::string old = dump(fixture_table(), 0, 19, false);
    // The limit is on the size of a file, not on the bytes added, so a room of 0 lets the old text
    // stand but not one byte more. The largest room must stay below what is left to write: entries
    // 20 to 511 are 492 blocks of about 103 bytes, some 50,600, so 50,000 still stops the write
    // near its end.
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
            EXPECT_EQ(result.err, cannot_write("write_text_file", "T.FRT"));
            // A failed run must undo what it did: the old text comes back byte for byte, and a
            // file that did not exist before is not left behind in part.
            if (existed)
                EXPECT_EQ(folder.read("T.FRT"), old);
            else
                EXPECT_FALSE(folder.exists("T.FRT"));
        }
    }
}

// For steps on the way to a later check. An empty error output is required as well, so a warning
// about a skipped entry or line fails the test even when the exit status is 0.
static void expect_done(const scratch& folder,
                        const std::vector<std::string>& args)
{
    run_result result = run_quillorn(folder, args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_EQ(result.err, "") << args[0];
}

// Every text file the writer makes reads back as the table it came from,
// whatever bytes the game's frame names hold: a heading stays one line.
TEST(TextWriter, OddNamesReadBack)
{
    struct name_case {
        std::string what;
        std::string record;  // 8 bytes, in records 0 and 1
        std::string shown;
    };
    // A name ends at its first control byte, and bytes from 0x7F up are kept. Were the line feed
    // in the first record written out, "E7OEM" would land on a line of its own, digit included,
    // where the reader looks for values.
    const std::vector<name_case> names = {
        {"line feed", std::string("TJ\nE7OEM", 8), "TJ"},
        {"carriage return", std::string("AB\rCD\0\0\0", 8), "AB"},
        {"end-of-text byte", std::string("X\x1aYZ\0\0\0\0", 8), "X"},
        {"control byte first",
         std::string("\x01"
                     "ABC\0\0\0\0",
                     8),
         ""},
        {"bytes 0x7F to 0xFF", std::string("\x7f\x80\xc3\xa9\xff\0\0\0", 8),
         "\x7f\x80\xc3\xa9\xff"},
        {"8 bytes of 0xFF, no NUL", std::string(8, '\xff'),
         std::string(8, '\xff')},
    };
    // "-cb" needs B.FRB, which is made from the game with "-rb" before this list is run.
    const std::vector<std::vector<std::string>> writers = {
        {"-rt", "t"},
        {"-rt", "t", "-con"},
        {"-cb", "b", "t"},
        {"-e", "t", "0", "511"},
    };
    const std::string standard = dump(fixture_table(), 0, 511, false);
    for (const name_case& name : names) {
        SCOPED_TRACE(name.what);
        std::string game = fixture_game_file();
        for (int i : {0, 1})
            game.replace(GAME_NAMES_OFFSET + i * GAME_NAME_SIZE, GAME_NAME_SIZE,
                         name.record);
        std::string expected = standard;
        // Puts the shown name into the headings of records 0 and 1, including entries that borrow
        // record 0. The CR in the pattern makes sure the name ends there; only the 7 characters
        // before it are replaced, so it stays as the line end. Searching again from the same place
        // cannot loop, as the new heading no longer matches.
        for (const char* was : {"-- FAAQ\r", "-- FABQ\r"})
            for (auto at = expected.find(was); at != std::string::npos;
                 at = expected.find(was, at))
                expected.replace(at, 7, "-- " + name.shown);
        scratch folder;
        folder.write("doom.exe", game);
        expect_done(folder, {"-rb", "b"});
        for (const auto& args : writers) {
            SCOPED_TRACE(args.size() == 3 ? args[0] + args[2] : args[0]);
            // "-e" adds to a file that is there, so text from the writer before it would otherwise
            // stay in front.
            std::remove(folder.path("T.FRT").c_str());
            expect_done(folder, args);
            // The two writers with three words are checked by reading back alone: one is condensed
            // and shows no names, the other is "-cb". "-rt" and "-e" over the full range must give
            // identical text.
            if (args.size() != 3) {
                EXPECT_EQ(folder.read("T.FRT"), expected);
            }
            expect_done(folder, {"-ct", "t", "r"});
            EXPECT_EQ(folder.read("R.FRB"), folder.read("B.FRB"));
        }
        EXPECT_EQ(folder.read("doom.exe"), game);
    }
}

// Text added to a file that does not end cleanly starts on a line of its
// own, and in front of any 0x1A bytes that end it, so a later read sees it.
TEST(TextWriter, AppendsOntoAnUncleanEnd)
{
    struct end_case {
        std::string what;
        std::string old;   // T.FRT before
        std::string kept;  // what stays of it, in front of the new text
    };
    // Entry 3 is given odd values and placed last, without a line end. If the added text ran on
    // from it, or were not seen by a later read, the nines would end up in the game.
    const std::string notes =
        crlf(TEXT_HEADER + "$10\n1 2 3 4 5 6 7\n" + "$3\n9 9 9 9 9 9 9");
    // A lone CR does not count as a line break, so a full CR LF follows it, while a lone LF is
    // enough. Trailing 0x1A bytes go first and the end is judged by what remains: with a break
    // before them nothing is added, without one CR LF is. An end that leaves no text at all gets
    // no line break.
    const std::vector<end_case> rows = {
        {"no line break", notes, notes + "\r\n"},
        {"CR alone", notes + "\r", notes + "\r\r\n"},
        {"LF alone", notes + "\n", notes + "\n"},
        {"0x1A", notes + "\r\n\x1a", notes + "\r\n"},
        {"several 0x1A after no break", notes + "\x1a\x1a\x1a", notes + "\r\n"},
        {"0x1A alone", "\x1a", ""},
        {"LF alone", "\n", "\n"},
        {"a letter alone", "x", "x\r\n"},
        {"more 0x1A than a block", notes + std::string(5000, '\x1a'),
         notes + "\r\n"},
        {"empty", "", ""},
    };
    const std::string entries = dump(fixture_table(), 3, 4, false);
    const std::string game = fixture_game_file();
    // Entries 3 and 4 are added with the values the game already has, so entry 10 is the one
    // change that patching makes.
    const std::string patched = game_with_table(
        table_with(fixture_table(), {{10, {1, 2, 3, 4, 5, 6, 7}}}));
    // A second name keeps the file from being replaced: it is added to in
    // place, and must end the same.
    for (bool in_place : {false, true})
        for (const end_case& row : rows) {
            // Leaves just the inner loop, but in_place is true on the outer loop's last pass, so
            // this ends the test.
            if (in_place && launched())
                break;
            SCOPED_TRACE(row.what + (in_place ? ", in place" : ""));
            scratch folder;
            folder.write("doom.exe", game);
            folder.write("T.FRT", row.old);
            if (in_place) {
                // L is a hard link, a second name for the same file. Had the program put a new
                // file in place of T.FRT, L would still show the old text, which the check on L
                // below would catch.
                ASSERT_EQ(::link(folder.path("T.FRT").c_str(),
                                 folder.path("L").c_str()),
                          0);
            }
            run_result added = run_quillorn(folder, {"-e", "t", "3", "4"});
            EXPECT_EQ(added.status, 0);
            EXPECT_EQ(added.out, appended(3, 4, "T.FRT"));
            EXPECT_EQ(added.err, "");
            EXPECT_EQ(folder.read("T.FRT"), row.kept + entries);
            if (in_place) {
                EXPECT_EQ(folder.read("L"), row.kept + entries);
            }
            // Counts doom.exe and T.FRT, plus L when it was made, so a temporary file left in the
            // folder is noticed.
            EXPECT_EQ(folder.files().size(), in_place ? 3U : 2U)
                << "a stray file";
            // Entry 3 of the old text is replaced by the one added after it.
            expect_done(folder, {"-pt", "t"});
            bool kept_entry = row.kept.find("$10") != std::string::npos;
            EXPECT_EQ(folder.read("doom.exe"), kept_entry ? patched : game);
        }
}

// Random game files, names and ranges: every way through a text file leads
// back to the table it came from.
TEST(TextWriter, RandomGamesComeBack)
{
    const std::vector<std::string> old_ends = {"", "\r", "\x1a",
                                               "\r\n\x1a\x1a"};
    // A fixed seed makes every run of the test see the same games. The arithmetic wraps modulo
    // 2^32, and the shift drops the low bits, which repeat after short cycles in this kind of
    // generator.
    std::uint32_t seed = 2026;
    auto next = [&seed] {
        seed = seed * 1103515245U + 12345U;
        return seed >> 8;
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::string game = fixture_game_file();
        for (std::uint64_t at = GAME_NAMES_OFFSET;
             at < GAME_NAMES_OFFSET + GAME_NAME_RECORDS * GAME_NAME_SIZE; ++at)
            game[at] = static_cast<char>(next());
        std::string table(GAME_TABLE_SIZE, '\0');
        for (char& c : table)  // small first values pick names
            c = static_cast<char>(next() % (&c - table.data() < 4 ? 120 : 256));
        game.replace(GAME_TABLE_OFFSET, GAME_TABLE_SIZE, table);
        // The two may come in either order, so swapped ranges are covered too.
        int first = static_cast<int>(next() % GAME_ENTRIES);
        int last = static_cast<int>(next() % GAME_ENTRIES);
        scratch folder;
        folder.write("doom.exe", game);
        // The old text sets entry 0 to zeros and ends in one of the four ways, taken in turn by
        // round: round 5 gets the lone CR again.
        folder.write("E.FRT", crlf(TEXT_HEADER + "$0\n0 0 0 0 0 0 0") +
                                  old_ends[round % old_ends.size()]);
        expect_done(folder, {"-rb", "b"});
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"-rt", "t"}, {"-rt", "t", "-con"}, {"-cb", "b", "t"}}) {
            expect_done(folder, args);
            expect_done(folder, {"-ct", "t", "r"});
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a
            // failure.
            EXPECT_TRUE(folder.read("R.FRB") == folder.read("B.FRB"))
                << args[0];
        }
        expect_done(folder, {"-e", "e", std::to_string(first),
                             std::to_string(last), round % 2 ? "-con" : ""});
        // Gives the game another table before "-pt" runs. With the original table still in place,
        // a patch that did nothing could pass unnoticed for the entries in the range.
        folder.write("F.FRB", bin_file(flipped_table()));
        expect_done(folder, {"-pb", "f"});
        expect_done(folder, {"-pt", "e"});
        std::string want = flipped_table();
        // Swapped only now, after the command has been given the operands in their drawn order,
        // because the byte arithmetic below needs the lower one first.
        if (first > last)
            std::swap(first, last);
        const std::size_t block = GAME_ENTRY_SIZE;
        // The order follows the text file: the zeros for entry 0 come first and the added range
        // after, so a range that includes entry 0 overrides them. For 5 and 3, swapped to 3 and 5,
        // the range is 3 * 28 = 84 bytes starting at byte 84. Entries outside both keep the values
        // from F.FRB.
        want.replace(0, block, std::string(block, '\0'));  // the old text
        want.replace(first * block, (last - first + 1) * block,
                     table.substr(first * block, (last - first + 1) * block));
        // Only the table may differ from the game built above; the random names must come through
        // both patches unchanged.
        game.replace(GAME_TABLE_OFFSET, GAME_TABLE_SIZE, want);
        EXPECT_TRUE(folder.read("doom.exe") == game)
            << "-e " << first << " " << last << " then -pt";
    }
}
