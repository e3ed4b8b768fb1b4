// The reader takes whole entries through a shortcut that finds numbers and
// line breaks 64 bytes at a time, and each of its steps depends on where a
// line, a number or a line break falls in such a word. Each row here is one
// kind of entry, repeated in one file at every offset in a word and read
// with "-ct": every copy must come out as the plain reading rules say, and
// the line count must still be right at the end of the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_layout.h"

namespace {

// Bytes a word of the shortcut's bit maps stands for.
constexpr std::size_t WORD = 64;
// Copies of an entry, entries FIRST to FIRST + 63, each one byte further on
// in a word than the one before.
constexpr int FIRST = 100;
constexpr int COPIES = static_cast<int>(WORD);

struct shifted_entry {
    std::string name;
    // The text of the entry numbered `n`, the same length for every n.
    std::function<std::string(const std::string& n)> text;
    entry_values values;
    bool numbered = true;  // false: every copy names entry 0
};

const entry_values SEVEN = {1, 2, 3, 4, 5, 6, 7};

// The copies after `before`, each after a comment line of digits that puts
// it at the next offset and has digits just before its "$".
std::string copies(const shifted_entry& row, const std::string& before)
{
    std::string text = ".FORVERISON 1.2\r\n\r\n\r\n" + before;
    for (int n = FIRST; n < FIRST + COPIES; ++n) {
        std::string entry = row.text(std::to_string(n));
        std::size_t digits = (2 * WORD + 1 - 3 - entry.size() % WORD) % WORD;
        text.append("#").append(digits, '9').append("\r\n").append(entry);
    }
    return text;
}

// "-ct t b" on the copies and then an invalid entry, whose warning names its
// line.
e2e_case converts_copies(const shifted_entry& row, const std::string& name,
                         const std::string& before)
{
    std::string text = copies(row, before) + "$600\r\n";
    int line = 1;
    for (char c : text)
        line += c == '\n' ? 1 : 0;
    text += "1 2 3 4 5 6 7\r\n";
    std::string table = zero_table();
    for (int n = FIRST; n < FIRST + COPIES; ++n)
        table = table_with(table, {{row.numbered ? n : 0, row.values}});
    return {name,
            {"-ct", "t", "b"},
            {{"T.FRT", text}},
            0,
            converted_to_binary("T.FRT", "B.FRB"),
            "WARNING: Line " + std::to_string(line) +
                ": 600 is an invalid entry number - ignored\n",
            {{"B.FRB", bin_file(table)}}};
}

}  // namespace

TEST(TextShortcut, EntriesAtEveryOffsetInAWord)
{
    const std::string words = "frame 12 of 345, tics 6789 ";
    const std::string no_digits(150, '-');
    std::vector<shifted_entry> rows = {
        {"entry number far into its line",
         [&](const std::string& n) {
             return "$" + std::string(99, ' ') + n + " -- S9X2 " + words +
                    words + words + "\n1 2 3 4 5 6 7\nnote: $5 12\n";
         },
         SEVEN},
        {"no entry number in a long line",
         [&](const std::string& n) {
             return "$ Entry" + no_digits + std::string(n.size(), 'x') +
                    "\n1 2 3 4 5 6 7\n";
         },
         SEVEN, false},
        {"entry number split by a CR",
         [&](const std::string& n) {
             std::string text = "$";
             text.append(n, 0, 1).append("\r").append(n, 1);
             return text + "\r\n1 2 3 4 5 6 7\r\n";
         },
         SEVEN},
        {"values over lines and words",
         [&](const std::string& n) {
             return "\r\r$" + n + "\r\n1234567890 22\r\n\r\nsome words\r\n" +
                    "333\t4444444444444444 0000000000000055\r\n6,7 8 9" +
                    std::string(70, ' ') + words + "\r\n";
         },
         {1234567890, 22, 333, 4294967295U, 55, 6, 7}},
        {"one value a line, long lines",
         [&](const std::string& n) {
             std::string text = "$" + n + "\r\n";
             for (int v = 1; v <= 7; ++v)
                 text.append(std::to_string(v))
                     .append(60 + v, ' ')
                     .append("\r\n");
             return text;
         },
         SEVEN},
        // Past 16 digits, and joined over a CR.
        {"numbers left to the plain rules",
         [&](const std::string& n) {
             return "$" + n + "\r\n12\r34 " + std::string(17, '9') + " " +
                    std::string(20, '0') + "42 " + std::string(16, '0') +
                    "5\r\n6\r7\n8 9\r\n";
         },
         {1234, 4294967295U, 42, 5, 67, 8, 9}},
        // The entry number long as well, so that no short number stops the
        // shortcut before it meets the long values.
        {"every number past 16 digits",
         [&](const std::string& n) {
             const std::string big = "1" + std::string(18, '0') + "1";
             std::string text = "$" + std::string(17, '0') + n + "\n";
             for (int v = 0; v < 6; ++v)
                 text += big + " ";
             return text + std::string(19, '0') + "7\n";
         },
         {4294967295U, 4294967295U, 4294967295U, 4294967295U, 4294967295U,
          4294967295U, 7}},
    };
    // The same copies across the end of the reader's first 64 KiB.
    const std::string long_line =
        std::string("#").append(65000, ' ').append("\r\n");
    for (const shifted_entry& row : rows) {
        check_case(converts_copies(row, row.name, ""));
        check_case(
            converts_copies(row, row.name + ", across 64 KiB", long_line));
    }
}

// "-pt" changes the entries a file names and no others, wherever the end of
// the reader's first 64 KiB falls in them: in a "$" line, in a number, in a
// line break.
TEST(TextShortcut, PatchesTheEntriesNamedWhereverThePieceEnds)
{
    const entry_values his = {7, 6, 5, 4, 3, 2, 1};
    const std::string first = "$123\r\n1 2 3 4 5 6 7\r\n";
    const std::string entries = first + "$124\r\n7 6 5 4 3 2 1\r\n";
    const std::string head = ".FORVERISON 1.2\r\n\r\n\r\n#";
    const std::string game = game_with_table(
        table_with(fixture_table(), {{123, SEVEN}, {124, his}}));
    // Cuts in the first entry; the second shows that reading goes on right.
    for (std::size_t cut = 0; cut <= first.size(); ++cut) {
        std::string filler(65536 - head.size() - 2 - cut, ' ');
        check_case({"piece ends " + std::to_string(cut) + " bytes in",
                    {"-pt", "t"},
                    {{"T.FRT", head + filler + "\r\n" + entries}},
                    0,
                    patched("T.FRT"),
                    "",
                    {{"doom.exe", game}}});
    }
}
