// Hostile and broken input, end to end: every row gives its message and
// status, and no file changes but the ones a row names.
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/tables.h"
#include "e2e.h"
#include "game_fixture.h"

using namespace std::string_literals;

namespace {

// A refusal: status 255, nothing on standard output, no file changed.
struct bad_case {
    std::string name;
    std::vector<std::string> args;
    file_map before;  // besides doom.exe, unless `game` is false
    std::string err;
    // Makes what the folder holds beyond regular files.
    std::function<void(const scratch&)> prepare = nullptr;
    bool game = true;
};

}  // namespace

static std::function<void(const scratch&)> directory(const std::string& name)
{
    return [name](const scratch& folder) {
        ASSERT_EQ(::mkdir(folder.path(name).c_str(), 0755), 0);
    };
}

static std::function<void(const scratch&)>
symbolic_link(const std::string& target, const std::string& name)
{
    return [target, name](const scratch& folder) {
        ASSERT_EQ(::symlink(target.c_str(), folder.path(name).c_str()), 0);
    };
}

static std::function<void(const scratch&)> hard_link(const std::string& target,
                                                     const std::string& name)
{
    return [target, name](const scratch& folder) {
        ASSERT_EQ(
            ::link(folder.path(target).c_str(), folder.path(name).c_str()), 0);
    };
}

static std::string cannot_open(const std::string& name)
{
    return "Error: file_open(): Cannot open " + name + "!\n";
}

static std::string is_game(const std::string& name,
                           const std::string& game = "doom.exe")
{
    return "Error: file_open(): " + name + " is the game file " + game + "!\n";
}

// `size` bytes drawn from `alphabet`, or from all 256 values when empty.
static std::string random_bytes(std::size_t size, std::uint32_t seed,
                                const std::string& alphabet = "")
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245U + 12345U;
        unsigned pick = seed >> 16;
        c = alphabet.empty() ? static_cast<char>(pick)
                             : alphabet[pick % alphabet.size()];
    }
    return bytes;
}

// A table of zeros but for the entries given.
static std::string table_with(const std::map<int, frame_entry>& entries)
{
    std::string table(FRAME_TABLE_BYTES, '\0');
    auto* p = reinterpret_cast<unsigned char*>(table.data());
    for (const auto& [n, values] : entries)
        for (int f = 0; f < FRAME_FIELDS; ++f)
            store_le32(p + (n * FRAME_FIELDS + f) * 4, values[f]);
    return table;
}

static const std::string HEADER = ".FORVERISON 1.2\n\n\n";
static const std::string VALID_TEXT = crlf(HEADER + "$1\n1 2 3 4 5 6 7\n\n");
static const std::string NOT_BIN = " is not a valid binary patch file!\n";
static const std::string NAN_VERSION = "\x00\x00\xc0\x7f"s;
static const std::string ONLY_FOR =
    "This software only works with patch files for version 1.2\n";
static const frame_entry ONE_TO_SEVEN = {1, 2, 3, 4, 5, 6, 7};

static void check_refusals(const std::vector<bad_case>& rows)
{
    for (const bad_case& c : rows) {
        run_setup setup;
        setup.prepare = c.prepare;
        check_case({c.name, c.args, c.before, 255, "", c.err, {}}, setup,
                   c.game);
    }
}

TEST(BadInput, DirectoryOperands)
{
    const std::string bin = bin_file(fixture_table());
    check_refusals({
        {"rt into", {"-rt", "t"}, {}, cannot_open("T.FRT"), directory("T.FRT")},
        {"rb into", {"-rb", "t"}, {}, cannot_open("T.FRB"), directory("T.FRB")},
        {"pt from", {"-pt", "t"}, {}, cannot_open("T.FRT"), directory("T.FRT")},
        {"pb from", {"-pb", "t"}, {}, cannot_open("T.FRB"), directory("T.FRB")},
        {"ct from",
         {"-ct", "t", "u"},
         {},
         cannot_open("T.FRT"),
         directory("T.FRT")},
        {"ct into",
         {"-ct", "t", "u"},
         {{"T.FRT", VALID_TEXT}},
         cannot_open("U.FRB"),
         directory("U.FRB")},
        {"cb from",
         {"-cb", "u", "t"},
         {},
         cannot_open("U.FRB"),
         directory("U.FRB")},
        {"cb into",
         {"-cb", "u", "t"},
         {{"U.FRB", bin}},
         cannot_open("T.FRT"),
         directory("T.FRT")},
        {"e onto",
         {"-e", "t", "2", "5"},
         {},
         cannot_open("T.FRT"),
         directory("T.FRT")},
    });
}

TEST(BadInput, MissingAndEmptyPatchFiles)
{
    const std::string no_header = "Error: .FORVERSION field not found in ";
    check_refusals({
        {"pt missing", {"-pt", "t"}, {}, cannot_open("T.FRT")},
        {"pb missing", {"-pb", "t"}, {}, cannot_open("T.FRB")},
        {"ct missing", {"-ct", "t", "u"}, {}, cannot_open("T.FRT")},
        {"cb missing", {"-cb", "u", "t"}, {}, cannot_open("U.FRB")},
        {"pt empty", {"-pt", "t"}, {{"T.FRT", ""}}, no_header + "T.FRT\n"},
        {"ct empty", {"-ct", "t", "u"}, {{"T.FRT", ""}}, no_header + "T.FRT\n"},
        {"pb empty", {"-pb", "t"}, {{"T.FRB", ""}}, "\nT.FRB" + NOT_BIN},
        {"cb empty", {"-cb", "u", "t"}, {{"U.FRB", ""}}, "\nU.FRB" + NOT_BIN},
    });
}

// The game file must never be truncated through a patch file's name.
TEST(BadInput, PatchFileThatIsTheGameFile)
{
    const std::string bin = bin_file(fixture_table());
    check_refusals({
        {"rb symbolic link",
         {"-rb", "t"},
         {},
         is_game("T.FRB"),
         symbolic_link("doom.exe", "T.FRB")},
        {"rb hard link",
         {"-rb", "t"},
         {},
         is_game("T.FRB"),
         hard_link("doom.exe", "T.FRB")},
        {"rt symbolic link",
         {"-rt", "t"},
         {},
         is_game("T.FRT"),
         symbolic_link("doom.exe", "T.FRT")},
        {"rt hard link",
         {"-rt", "t", "-con"},
         {},
         is_game("T.FRT"),
         hard_link("doom.exe", "T.FRT")},
        {"ct symbolic link",
         {"-ct", "t", "u"},
         {{"T.FRT", VALID_TEXT}},
         is_game("U.FRB"),
         symbolic_link("doom.exe", "U.FRB")},
        {"cb hard link",
         {"-cb", "u", "t"},
         {{"U.FRB", bin}},
         is_game("T.FRT"),
         hard_link("doom.exe", "T.FRT")},
        {"e symbolic link",
         {"-e", "t", "2", "5"},
         {},
         is_game("T.FRT"),
         symbolic_link("doom.exe", "T.FRT")},
        {"e hard link",
         {"-e", "t", "2", "5"},
         {},
         is_game("T.FRT"),
         hard_link("doom.exe", "T.FRT")},
        {"game file named in capitals",
         {"-rb", "t"},
         {{"DOOM.EXE", fixture_game_file()}},
         is_game("T.FRB", "DOOM.EXE"),
         symbolic_link("DOOM.EXE", "T.FRB"),
         false},
    });
}

TEST(BadInput, MalformedContent)
{
    const std::string table = fixture_table();
    const std::string entry_bytes = "$$0123456789 \n\n";
    check_refusals({
        {"random text",
         {"-pt", "t"},
         {{"T.FRT", random_bytes(4096, 7)}},
         "Error: .FORVERSION field not found in T.FRT\n"},
        {"random entry bytes",
         {"-pt", "t"},
         {{"T.FRT", HEADER + random_bytes(65536, 7, entry_bytes)}},
         "\nError: read_text_file(): Entry too short at line 12\n"},
        {"random binary",
         {"-pb", "t"},
         {{"T.FRB", random_bytes(BIN_FILE_SIZE, 7)}},
         "Error: T.FRB is for DOOM version -0.000000\n" + ONLY_FOR},
        {"pb NaN version",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, NAN_VERSION)}},
         "Error: T.FRB is for DOOM version nan\n" + ONLY_FOR},
        {"pb negative NaN version",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, "\x00\x00\xc0\xff"s)}},
         "Error: T.FRB is for DOOM version -nan\n" + ONLY_FOR},
        {"cb NaN version",
         {"-cb", "u", "t"},
         {{"U.FRB", bin_file(table, NAN_VERSION)}},
         "Error: U.FRB is for DOOM version nan\n" + ONLY_FOR},
    });
}

// A NUL is a byte like any other that is not a digit: it ends no line and
// no data, and separates numbers. So does every other byte but 0x1A.
TEST(BadInput, StrayBytesInText)
{
    std::string no_eof;
    for (int c = 0; c < 256; ++c)
        if (c != 0x1A)
            no_eof += static_cast<char>(c);
    struct row {
        std::string name;
        std::string text;
        std::map<int, frame_entry> entries;
    };
    const row rows[] = {
        {"NUL between entries",
         HEADER + "$1\n1 2 3 4 5 6 7\n\0\0\n\0\n$2\n7 6 5 4 3 2 1\n\n"s,
         {{1, ONE_TO_SEVEN}, {2, {7, 6, 5, 4, 3, 2, 1}}}},
        {"NUL inside a value line",
         HEADER + "$1\n1 2\0"
                  "3 4\0\0 5 6 7\n\n"s,
         {{1, ONE_TO_SEVEN}}},
        {"NUL splitting a number",
         HEADER + "$1\n12\0"
                  "34 5 6 7 8 9\n\n"s,
         {{1, {12, 34, 5, 6, 7, 8, 9}}}},
        {"NUL in the header line",
         ".FORVERISON\0 1.2\n\n$1\n1 2 3 4 5 6 7\n"s,
         {{1, ONE_TO_SEVEN}}},
        {"NUL in an entry heading",
         HEADER + "$\0"
                  "1 -- A\n1 2 3 4 5 6 7\n"s,
         {{1, ONE_TO_SEVEN}}},
        {"NUL before an entry heading", HEADER + "\0$1\n1 2 3 4 5 6 7\n"s, {}},
        // One of its lines begins with "$" and names entry 1.
        {"random bytes after a header",
         HEADER + random_bytes(65536, 7, no_eof),
         {{1, {6, 0, 5, 6, 4, 5, 3}}}},
    };
    for (const row& r : rows)
        check_case({r.name,
                    {"-ct", "t", "u"},
                    {{"T.FRT", crlf(r.text)}},
                    0,
                    "T.FRT converted to binary format in U.FRB\n",
                    "",
                    {{"U.FRB", bin_file(table_with(r.entries))}}});
}

TEST(BadInput, GameFileThatIsADirectory)
{
    const std::string bin = bin_file(fixture_table());
    check_refusals({
        {"no arguments",
         {},
         {},
         cannot_open("doom.exe"),
         directory("doom.exe"),
         false},
        {"rb",
         {"-rb", "t"},
         {},
         cannot_open("doom.exe"),
         directory("doom.exe"),
         false},
        {"pb",
         {"-pb", "t"},
         {{"T.FRB", bin}},
         cannot_open("doom.exe"),
         directory("doom.exe"),
         false},
    });
}
