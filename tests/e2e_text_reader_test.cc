#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

static const std::string CONVERTED = converted_to_binary("T.FRT", "B.FRB");
static const std::string PATCHED = patched("T.FRT");

using entries = std::map<int, entry_values>;

// "-ct t b" on `text`: B.FRB holds zeros but for `changed`.
static e2e_case converts(const std::string& name, const std::string& text,
                         const entries& changed, const std::string& err = "")
{
    // The arguments are lower case and have no extension, while the files are T.FRT and B.FRB, so
    // each row also relies on the program completing the names. Warnings do not change the status:
    // a row with ignored entries still ends with 0 and passes its warnings as `err`.
    return {name,
            {"-ct", "t", "b"},
            {{"T.FRT", text}},
            0,
            CONVERTED,
            err,
            {{"B.FRB", bin_file(table_with(zero_table(), changed))}}};
}

// "-ct t b" on `text` ends with `err` and writes nothing.
static e2e_case refuses(const std::string& name, const std::string& text,
                        const std::string& err)
{
    e2e_case row{name, {"-ct", "t", "b"}, {{"T.FRT", text}}, 255, "", err, {}};
    // `std::nullopt` stands for a file that must be absent, unlike an empty string, which would be
    // a file of no bytes.
    row.after["B.FRB"] = std::nullopt;
    return row;
}

// `shown` is the number as the message prints it, with six decimals. A refused version can
// therefore look right: 1.2000002 is reported as 1.200000.
static std::string wrong_version(const std::string& shown)
{
    return wrong_text_version("T.FRT", shown);
}

// The seven values all differ, so a value that is lost, doubled or stored in the wrong position
// changes the resulting table.
static const entry_values SEVEN = {1, 2, 3, 4, 5, 6, 7};
static const std::string MARK = "\xef\xbb\xbf";  // UTF-8 byte-order mark

// The header is the first line whose first character is a dot, and the version starts at the first
// digit on it. The keyword is not compared, but a digit inside it counts: `.V2 1.2` is read as
// version 2.
TEST(TextReader, Header)
{
    const std::string entry = "$5\n1 2 3 4 5 6 7\n";
    const std::string not_found = no_header("T.FRT");
    std::vector<e2e_case> rows = {
        converts("keyword spelled right", ".FORVERSION 1.2\n" + entry,
                 {{5, SEVEN}}),
        converts("1.20", ". 1.20\n" + entry, {{5, SEVEN}}),
        converts("rounds to single precision", ".V 1.20000001\n" + entry,
                 {{5, SEVEN}}),
        converts("sign passed over", ". -1.2\n" + entry, {{5, SEVEN}}),
        converts("lines before it skipped unread",
                 "$1\n1 1 1 1 1 1 1\nnotes 1.3\n\r.FORVERISON 1.2\r\n" + entry,
                 {{5, SEVEN}}),
        converts("only the first header is checked",
                 TEXT_HEADER + entry + ".FORVERISON 1.3\n$6\n1 2 3 4 5 6 7\n",
                 {{5, SEVEN}, {6, SEVEN}}),
        converts("NUL before the number", std::string(".V\0 1.2\n", 8) + entry,
                 {{5, SEVEN}}),
        converts("NUL line before it", std::string("\0\n. 1.2\n", 8) + entry,
                 {{5, SEVEN}}),
        converts("header only", TEXT_HEADER, {}),
        converts("header without line break", ".FORVERISON 1.2", {}),
        refuses("1.3", ".FORVERSION 1.3\n" + entry, wrong_version("1.300000")),
        refuses("no digit", ".\n" + entry, wrong_version("0.000000")),
        refuses("next single-precision value", ". 1.2000002\n" + entry,
                wrong_version("1.200000")),
        refuses("first digit in the keyword", ".V2 1.2\n" + entry,
                wrong_version("2.000000")),
        refuses("no dot line", "FORVERISON 1.2\n" + entry, not_found),
        refuses("dot not first", " .FORVERISON 1.2\n" + entry, not_found),
        refuses("empty file", "", not_found),
        refuses("dot line after the data end", "\x1a" + TEXT_HEADER + entry,
                not_found),
        converts("byte-order mark at the start passed over",
                 MARK + ".FORVERISON 1.2\r\n" + entry, {{5, SEVEN}}),
        refuses("byte-order mark after the start",
                "\r\n" + MARK + ".FORVERISON 1.2\r\n" + entry, not_found),
        refuses("second byte-order mark", MARK + MARK + TEXT_HEADER + entry,
                not_found),
        refuses("part of a byte-order mark",
                MARK.substr(0, 2) + TEXT_HEADER + entry, not_found),
        refuses("byte-order mark in line 1", MARK + TEXT_HEADER + "$1\n$2\n",
                too_short(5)),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

// The header's number is read as a decimal number of any form and length
// and rounded once to single precision: the halfway points below and above
// 1.2 go to 1.2, the even neighbour, and anything past them does not.
TEST(TextReader, VersionNumber)
{
    const std::string entry = "$5\n1 2 3 4 5 6 7\n";
    // Shortens long versions for the row name, one of which has over a million characters. The
    // last nine characters stay visible because they hold the exponent or the digit that decides
    // the rounding.
    auto named = [](const std::string& version) {
        if (version.size() <= 40)
            return version;
        return version.substr(0, 28) + "..." +
               version.substr(version.size() - 9) + " (" +
               std::to_string(version.size()) + " bytes)";
    };
    auto accepts = [&](const std::string& version) {
        return converts(named(version), ". " + version + "\n" + entry,
                        {{5, SEVEN}});
    };
    auto refused = [&](const std::string& version, const std::string& shown) {
        return refuses(named(version), ". " + version + "\n" + entry,
                       wrong_version(shown));
    };
    // Single-precision values near 1.2 lie about 1.19e-7 apart, and 1.2 itself is stored as
    // roughly 1.2000000477. These two strings are the exact midpoints to its neighbours, roughly
    // 1.1999999285 and 1.2000001669. Every digit matters: dropping some from the end of `below`
    // gives a number under the midpoint, which rounds away from 1.2.
    const std::string below = "1.199999988079071044921875";  // halfway
    const std::string above = "1.200000107288360595703125";  // halfway
    const std::string zeros(130, '0');
    // Zeros and exponent must be weighed together: `12`, 130 zeros and `e-131` is 1.2, while
    // `e-130` makes it 12. An exponent without digits is ignored, so `1.2e+ 5` is 1.2. A single 1
    // after `above` and 130 zeros is enough for refusal, which rules out a reader that keeps a
    // fixed number of digits. Out of range, `1e39` becomes inf and `1e-46` becomes 0.
    std::vector<e2e_case> rows = {
        accepts("12e-1"),
        accepts("0.12E+1"),
        accepts("1.2e0"),
        accepts("1.2E+0"),
        accepts("120e-2"),
        accepts("+1.2"),
        accepts("0000001.2"),
        accepts("0.012e2"),
        accepts("0." + std::string(300, '0') + "12e301"),
        accepts("1.2e"),
        accepts("1.2e+ 5"),
        accepts("1.2E-x"),
        accepts("1.2" + zeros + "1"),
        accepts("12" + zeros + "e-131"),
        accepts("0." + std::string(1000000, '0') + "12e1000001"),
        accepts(below),
        accepts(below + zeros + "1"),
        accepts(above),
        accepts(above + zeros),
        accepts(above.substr(0, above.size() - 1) + "4" +
                std::string(200, '9')),
        refused("1.199999988079071", "1.200000"),
        refused(below.substr(0, below.size() - 1) + "4" + std::string(200, '9'),
                "1.200000"),
        refused(above + zeros + "1", "1.200000"),
        refused("1.2000001072883605957031251", "1.200000"),
        refused("1.2e+1", "12.000000"),
        refused("12" + zeros + "e-130", "12.000000"),
        refused("1.2e1" + std::string(30, '9'), "inf"),
        refused("1e39", "inf"),
        refused("1.2e-" + std::string(30, '9'), "0.000000"),
        refused("1e-46", "0.000000"),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(TextReader, Values)
{
    // Two of the three large inputs in the "saturated" row exceed 32 bits. They stop at 4294967295
    // instead of wrapping, unlike entry numbers, which do wrap.
    const entry_values max = {
        4294967295U, 4294967295U, 4294967295U, 0, 1, 2, 3};
    const std::string spaces(300, ' ');
    std::vector<e2e_case> rows = {
        converts("split over lines, words between",
                 TEXT_HEADER + "$4\n1 2 3\nsome words\n4 5\n6 7\n",
                 {{4, SEVEN}}),
        converts("signs, hex, punctuation",
                 TEXT_HEADER + "$4\n-1 0x10 +5 6,7;8\n",
                 {{4, {1, 0, 10, 5, 6, 7, 8}}}),
        converts("past the seventh value",
                 TEXT_HEADER + "$4\n1 2 3 4 5 6 7 8 9\n", {{4, SEVEN}}),
        converts("saturated",
                 TEXT_HEADER +
                     "$4\n4294967295 4294967296 99999999999999999999999 "
                     "0 1 2 3\n",
                 {{4, max}}),
        converts("digits in the frame name",
                 TEXT_HEADER + "$ Entry #9 -- S9X2\n1 2 3 4 5 6 7\n",
                 {{9, SEVEN}}),
        converts("no digit is entry 0",
                 TEXT_HEADER + "$ Entry -- X\n1 2 3 4 5 6 7\n", {{0, SEVEN}}),
        converts("minus before the entry number",
                 TEXT_HEADER + "$-5\n1 2 3 4 5 6 7\n", {{5, SEVEN}}),
        converts("entry numbers wrap",
                 TEXT_HEADER +
                     "$65537\n1 2 3 4 5 6 7\n$131074 -- 3\n7 7 7 7 7 7 7\n",
                 {{1, SEVEN}, {2, {7, 7, 7, 7, 7, 7, 7}}}),
        converts("later entries win",
                 TEXT_HEADER + "$2\n1 1 1 1 1 1 1\n$2\n1 2 3 4 5 6 7\n",
                 {{2, SEVEN}}),
        converts("both formats, comment lines",
                 TEXT_HEADER +
                     "$ Entry #1 -- FABQ\n1          2          3       "
                     "   4          5          6          7          "
                     "\n\nnote 99 99\n\n$2\n1 2 3 4 5 6 7 \n\n",
                 {{1, SEVEN}, {2, SEVEN}}),
        converts("CR dropped anywhere",
                 TEXT_HEADER + "$1\r0\r\n1\r2 3 4 5 6 7 8\r9\n",
                 {{10, {12, 3, 4, 5, 6, 7, 89}}}),
        converts("NUL separates",
                 TEXT_HEADER + "$1\n1" + '\0' + "2 3 4 5 6 7\n", {{1, SEVEN}}),
        converts("0x1A ends the data",
                 TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n\x1a$2\n1 2 3 4 5 6 7\n",
                 {{1, SEVEN}}),
        converts("last line without line break",
                 TEXT_HEADER + "$1\n1 2 3 4 5 6 7", {{1, SEVEN}}),
        converts("long line of spaces is one line",
                 TEXT_HEADER + "$1\n1" + std::string(253, ' ') +
                     "23 4 5 6 7 8\n",
                 {{1, {1, 23, 4, 5, 6, 7, 8}}}),
        converts("long numbers are whole",
                 TEXT_HEADER + "$1\n1" + std::string(299, '0') + " " +
                     std::string(290, '0') + "12345 3 4 5 6 7\n",
                 {{1, {4294967295U, 12345, 3, 4, 5, 6, 7}}}),
        refuses("long line counts once",
                TEXT_HEADER + "$1\n1" + spaces + "2 3 4 5 6 7\n$2\n$3\n",
                too_short(7)),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

// Entries 0 to 511 are valid; other numbers give a warning and the entry is skipped. A skipped
// entry still needs at least one line before the next `$` line or the end, but that line may hold
// too few values or none, as the `x` after `$512` shows.
TEST(TextReader, InvalidAndShortEntries)
{
    // `line` is that of the `$` line itself, whereas `too_short` takes the last line belonging to
    // the incomplete entry. `entry` is signed because numbers wrap to 16 bits first: 40000 is
    // reported as 40000 - 65536 = -25536.
    auto warning = [](int line, int entry) {
        return "WARNING: Line " + std::to_string(line) + ": " +
               std::to_string(entry) +
               " is an invalid entry number - ignored\n";
    };
    std::vector<e2e_case> rows = {
        converts("600 ignored, the rest applied",
                 TEXT_HEADER + "$600\n9 9 9 9 9 9 9\n$2\n1 2 3 4 5 6 7\n",
                 {{2, SEVEN}}, warning(5, 600)),
        converts("ignored entry over several lines",
                 TEXT_HEADER + "$600\n\n9 9\n9 9 9 9 9\n$2\n1 2 3 4 5 6 7\n",
                 {{2, SEVEN}}, warning(5, 600)),
        converts("negative and 512",
                 TEXT_HEADER + "$40000\n1\n$512\nx\n$511\n1 2 3 4 5 6 7\n",
                 {{511, SEVEN}}, warning(5, -25536) + warning(7, 512)),
        refuses("$ then $", TEXT_HEADER + "$1\n$2\n1 2 3 4 5 6 7\n",
                too_short(5)),
        refuses("too few values",
                TEXT_HEADER + "$1\n1 2 3\n$2\n1 2 3 4 5 6 7\n", too_short(6)),
        refuses("invalid entry then $",
                TEXT_HEADER + "$600\n$2\n1 2 3 4 5 6 7\n", too_short(5)),
        refuses("invalid entry at the end", TEXT_HEADER + "$600\n",
                too_short(5)),
        refuses("$ line at the end", TEXT_HEADER + "$1\n", too_short(5)),
        refuses("$ line at the end, no line break", TEXT_HEADER + "$1",
                too_short(5)),
        refuses("values cut by the end", TEXT_HEADER + "$1\n1 2 3 4 5 6\n",
                too_short(6)),
        refuses("values cut by the end, no line break",
                TEXT_HEADER + "$1\n1 2 3 4 5 6", too_short(6)),
        refuses("values cut by 0x1A", TEXT_HEADER + "$1\n1 2 3\x1a 4 5 6 7\n",
                too_short(6)),
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

TEST(TextReader, PatchesTheGameFile)
{
    // Patching starts from the game's present table, not from zeros as `-ct` does, so entries the
    // text leaves out must keep these values.
    const std::string table = fixture_table();
    // In the refused row, entry 3 is complete before entry 4 turns out short. The refusal covers
    // the whole file, so entry 3 must not reach the game either.
    std::vector<e2e_case> rows = {
        {"named entries only",
         {"-pt", "t"},
         {{"T.FRT", TEXT_HEADER + "$3\n1 2 3 4 5 6 7\n$600\n1 2 3 4 5 6 7\n"}},
         0,
         PATCHED,
         "WARNING: Line 7: 600 is an invalid entry number - ignored\n",
         {{"doom.exe", game_with_table(table_with(table, {{3, SEVEN}}))}}},
        {"header only leaves the table",
         {"-pt", "t"},
         {{"T.FRT", TEXT_HEADER}},
         0,
         PATCHED,
         "",
         {}},
        {"refused file writes nothing",
         {"-pt", "t"},
         {{"T.FRT", TEXT_HEADER + "$3\n1 2 3 4 5 6 7\n$4\n1 2\n"}},
         255,
         "",
         too_short(8),
         {}},
    };
    for (const e2e_case& row : rows)
        check_case(row);
}

// A table unlike the fixture's: entries reversed, extreme values mixed in.
static std::string other_table()
{
    // The overrides replace the first and last entries after the reversal, putting the largest
    // 32-bit value and zero at both ends of the table, where an error in range or offset would
    // show.
    return table_with(reversed_table(),
                      {{0, {4294967295U, 0, 1, 4294967295U, 105, 104, 0}},
                       {511, {0, 4294967295U, 0, 0, 0, 0, 4294967294U}}});
}

// Takes one table through the text dump and back by three routes: text to binary file, text to
// game, and binary file to game. Each pass does this for one of the two dump formats.
TEST(TextReader, RoundTrips)
{
    const std::string table = other_table();
    for (bool condensed : {false, true}) {
        SCOPED_TRACE(condensed);
        // A new folder for each pass keeps the second from reading a T.FRT or B.FRB left by the
        // first.
        scratch folder;
        folder.write("doom.exe", game_with_table(table));
        std::vector<std::string> rt = {"-rt", "t"};
        if (condensed)
            rt.push_back("-con");
        // Stops the test on failure, since the later steps need the T.FRT written here.
        ASSERT_EQ(run_quillorn(folder, rt).status, 0);

        run_result ct = run_quillorn(folder, {"-ct", "t", "b"});
        EXPECT_EQ(ct.status, 0);
        EXPECT_EQ(ct.out, CONVERTED);
        EXPECT_EQ(folder.read("B.FRB"), bin_file(table));

        // Restores the original table before patching. Without this the game would still hold
        // `table`, and a patch that did nothing would pass; the same holds before `-pb`.
        folder.write("doom.exe", fixture_game_file());
        run_result pt = run_quillorn(folder, {"-pt", "t"});
        EXPECT_EQ(pt.status, 0);
        EXPECT_EQ(pt.out, PATCHED);
        EXPECT_EQ(pt.err, "");
        // Comparing inside `EXPECT_TRUE` keeps a mismatch from printing two whole game files, as
        // `EXPECT_EQ` would.
        EXPECT_TRUE(folder.read("doom.exe") == game_with_table(table));

        folder.write("doom.exe", fixture_game_file());
        EXPECT_EQ(run_quillorn(folder, {"-pb", "b"}).status, 0);
        EXPECT_TRUE(folder.read("doom.exe") == game_with_table(table));
    }
}

// Writes `count` copies of `piece` to `out` in writes of about 1 MiB.
static void write_repeated(std::ofstream& out, const std::string& piece,
                           long long count)
{
    // `piece` must not be empty, because its size is the divisor on the next line.
    long long size = static_cast<long long>(piece.size());
    // The lower bound of 1 matters for a piece over 1 MiB: the division would give 0, and the loop
    // subtracting `per_write` from `count` would never end. A piece of 4096 bytes gives 256 copies
    // per write.
    long long per_write = std::max(1LL, (1LL << 20) / size);
    std::string chunk;
    for (long long i = 0; i < per_write; ++i)
        chunk += piece;
    for (; count >= per_write; count -= per_write)
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Writes the copies that do not fill a whole chunk, fewer than `per_write` of them.
    for (; count > 0; --count)
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
}

TEST(TextReader, MemoryDoesNotGrowWithTheFile)
{
    SKIP_UNDER_NODE("the peak is Node's, whose own buffers grow with the file");
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    ASSERT_EQ(run_quillorn(folder, {"-rt", "d", "-con"}).status, 0);
    const std::string dump = folder.read("D.FRT");
    {
        // Repeats the whole dump, headers included, up to 256 MiB. Only the first header is
        // checked and later entries win, so the result must equal that of a single copy.
        std::ofstream big(folder.path("BIG.FRT"), std::ios::binary);
        write_repeated(big, dump,
                       (256LL << 20) / static_cast<long long>(dump.size()));
        // Holds two lines of over 100 MiB each (25600 times 4096 bytes): one of plain text, and
        // one with the spaces between the first and second value of entry 2. Buffering either line
        // whole would show in the peak.
        std::ofstream line(folder.path("LINE.FRT"), std::ios::binary);
        line << TEXT_HEADER << "$1\n1 2 3 4 5 6 7\n#";
        write_repeated(line, std::string(4096, 'x'), 25600);
        line << "\n$2\n1";
        write_repeated(line, std::string(4096, ' '), 25600);
        line << "2 3 4 5 6 7\n";
        // Flushing brings out write errors such as a full disk before the files are used. The end
        // of the block then closes both streams, ahead of the runs that read them.
        ASSERT_TRUE(big.flush() && line.flush());
    }
    // A forked child starts out holding the test's own resident pages;
    // handing the freed heap back first keeps them below the program's.
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    // Converts a single copy of the dump, giving the peak that the two large runs are measured
    // against.
    run_result small = run_quillorn(folder, {"-ct", "d", "small"});
    run_result big = run_quillorn(folder, {"-ct", "big", "big"});
    run_result line = run_quillorn(folder, {"-ct", "line", "line"});
    ASSERT_EQ(small.status, 0);
    ASSERT_EQ(big.status, 0) << big.err;
    ASSERT_EQ(line.status, 0) << line.err;
    EXPECT_TRUE(folder.read("BIG.FRB") == bin_file(fixture_table()));
    EXPECT_TRUE(folder.read("LINE.FRB") ==
                bin_file(table_with(zero_table(), {{1, SEVEN}, {2, SEVEN}})));
    // The allowance of 1024 KiB absorbs small differences between runs and is still tiny beside
    // inputs of 200 MiB and more, so memory that grew with the input would exceed it.
    EXPECT_LE(big.peak_kib, small.peak_kib + 1024)
        << "peak KiB: small file " << small.peak_kib;
    EXPECT_LE(line.peak_kib, small.peak_kib + 1024)
        << "peak KiB: small file " << small.peak_kib;
}
