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

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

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

// A symbolic link that holds the full path of its target in the folder.
static std::function<void(const scratch&)>
full_path_link(const std::string& target, const std::string& name)
{
    return [target, name](const scratch& folder) {
        ASSERT_EQ(
            ::symlink(folder.path(target).c_str(), folder.path(name).c_str()),
            0);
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
static std::string zeros_with(const std::map<int, entry_values>& entries)
{
    return table_with(zero_table(), entries);
}

static const std::string VALID_TEXT =
    crlf(TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n\n");
static const std::string NAN_VERSION = "\x00\x00\xc0\x7f"s;
static const entry_values ONE_TO_SEVEN = {1, 2, 3, 4, 5, 6, 7};

static void check_refusals(const std::vector<bad_case>& rows)
{
    for (const bad_case& c : rows) {
        run_setup setup;
        setup.prepare = c.prepare;
        // A refusal comes at once: a run that waits for itself never ends.
        setup.in_child = [] { ::alarm(10); };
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
    check_refusals({
        {"pt missing", {"-pt", "t"}, {}, cannot_open("T.FRT")},
        {"pb missing", {"-pb", "t"}, {}, cannot_open("T.FRB")},
        {"ct missing", {"-ct", "t", "u"}, {}, cannot_open("T.FRT")},
        {"cb missing", {"-cb", "u", "t"}, {}, cannot_open("U.FRB")},
        {"pt empty", {"-pt", "t"}, {{"T.FRT", ""}}, no_header("T.FRT")},
        {"ct empty", {"-ct", "t", "u"}, {{"T.FRT", ""}}, no_header("T.FRT")},
        {"pb empty", {"-pb", "t"}, {{"T.FRB", ""}}, not_binary_patch("T.FRB")},
        {"cb empty",
         {"-cb", "u", "t"},
         {{"U.FRB", ""}},
         not_binary_patch("U.FRB")},
    });
}

// The game file must never be truncated through a patch file's name, nor
// read as a patch of its own.
TEST(BadInput, PatchFileThatIsTheGameFile)
{
    const std::string bin = bin_file(fixture_table());
    check_refusals({
        {"rb symbolic link",
         {"-rb", "t"},
         {},
         is_game_file("T.FRB"),
         symbolic_link("doom.exe", "T.FRB")},
        {"rb symbolic link by full path",
         {"-rb", "t"},
         {},
         is_game_file("T.FRB"),
         full_path_link("doom.exe", "T.FRB")},
        {"rb hard link",
         {"-rb", "t"},
         {},
         is_game_file("T.FRB"),
         hard_link("doom.exe", "T.FRB")},
        {"rt symbolic link",
         {"-rt", "t"},
         {},
         is_game_file("T.FRT"),
         symbolic_link("doom.exe", "T.FRT")},
        {"rt hard link",
         {"-rt", "t", "-con"},
         {},
         is_game_file("T.FRT"),
         hard_link("doom.exe", "T.FRT")},
        {"ct symbolic link",
         {"-ct", "t", "u"},
         {{"T.FRT", VALID_TEXT}},
         is_game_file("U.FRB"),
         symbolic_link("doom.exe", "U.FRB")},
        {"cb hard link",
         {"-cb", "u", "t"},
         {{"U.FRB", bin}},
         is_game_file("T.FRT"),
         hard_link("doom.exe", "T.FRT")},
        {"e symbolic link",
         {"-e", "t", "2", "5"},
         {},
         is_game_file("T.FRT"),
         symbolic_link("doom.exe", "T.FRT")},
        {"e hard link",
         {"-e", "t", "2", "5"},
         {},
         is_game_file("T.FRT"),
         hard_link("doom.exe", "T.FRT")},
        // Read under a lock of its own, it would wait for the lock that
        // the same run holds on the game file.
        {"pt symbolic link",
         {"-pt", "t"},
         {},
         is_game_file("T.FRT"),
         symbolic_link("doom.exe", "T.FRT")},
        {"pt hard link",
         {"-pt", "t"},
         {},
         is_game_file("T.FRT"),
         hard_link("doom.exe", "T.FRT")},
        {"game file named in capitals",
         {"-rb", "t"},
         {{"DOOM.EXE", fixture_game_file()}},
         is_game_file("T.FRB", "DOOM.EXE"),
         symbolic_link("DOOM.EXE", "T.FRB"),
         false},
    });
}

// A write that fails names the writer and the file, and changes nothing else.
// A binary patch file is a regular file: one that leads to a device is
// refused before anything is written.
TEST(BadInput, PatchFileOnAFullDevice)
{
    const auto full = [](const std::string& name) {
        return symbolic_link("/dev/full", name);
    };
    const std::string bin = bin_file(fixture_table());
    check_refusals({
        {"rb", {"-rb", "t"}, {}, cannot_open("T.FRB"), full("T.FRB")},
        {"rt",
         {"-rt", "t"},
         {},
         cannot_write("write_text_file", "T.FRT"),
         full("T.FRT")},
        {"ct",
         {"-ct", "t", "u"},
         {{"T.FRT", VALID_TEXT}},
         cannot_open("U.FRB"),
         full("U.FRB")},
        {"cb",
         {"-cb", "b", "t"},
         {{"B.FRB", bin}},
         cannot_write("write_text_file", "T.FRT"),
         full("T.FRT")},
        {"e",
         {"-e", "t", "0", "511"},
         {},
         cannot_write("write_text_file", "T.FRT"),
         full("T.FRT")},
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
         no_header("T.FRT")},
        {"random entry bytes",
         {"-pt", "t"},
         {{"T.FRT", TEXT_HEADER + random_bytes(65536, 7, entry_bytes)}},
         too_short(12)},
        {"random binary",
         {"-pb", "t"},
         {{"T.FRB", random_bytes(BIN_PATCH_SIZE, 7)}},
         wrong_binary_version("T.FRB", "-0.000000")},
        {"pb NaN version",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, NAN_VERSION)}},
         wrong_binary_version("T.FRB", "nan")},
        {"pb negative NaN version",
         {"-pb", "t"},
         {{"T.FRB", bin_file(table, "\x00\x00\xc0\xff"s)}},
         wrong_binary_version("T.FRB", "-nan")},
        {"cb NaN version",
         {"-cb", "u", "t"},
         {{"U.FRB", bin_file(table, NAN_VERSION)}},
         wrong_binary_version("U.FRB", "nan")},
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
        std::map<int, entry_values> entries;
    };
    const row rows[] = {
        {"NUL between entries",
         TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n\0\0\n\0\n$2\n7 6 5 4 3 2 1\n\n"s,
         {{1, ONE_TO_SEVEN}, {2, {7, 6, 5, 4, 3, 2, 1}}}},
        {"NUL inside a value line",
         TEXT_HEADER + "$1\n1 2\0"
                       "3 4\0\0 5 6 7\n\n"s,
         {{1, ONE_TO_SEVEN}}},
        {"NUL splitting a number",
         TEXT_HEADER + "$1\n12\0"
                       "34 5 6 7 8 9\n\n"s,
         {{1, {12, 34, 5, 6, 7, 8, 9}}}},
        {"NUL in the header line",
         ".FORVERISON\0 1.2\n\n$1\n1 2 3 4 5 6 7\n"s,
         {{1, ONE_TO_SEVEN}}},
        {"NUL in an entry heading",
         TEXT_HEADER + "$\0"
                       "1 -- A\n1 2 3 4 5 6 7\n"s,
         {{1, ONE_TO_SEVEN}}},
        {"NUL before an entry heading",
         TEXT_HEADER + "\0$1\n1 2 3 4 5 6 7\n"s,
         {}},
        // One of its lines begins with "$" and names entry 1.
        {"random bytes after a header",
         TEXT_HEADER + random_bytes(65536, 7, no_eof),
         {{1, {6, 0, 5, 6, 4, 5, 3}}}},
    };
    for (const row& r : rows)
        check_case({r.name,
                    {"-ct", "t", "u"},
                    {{"T.FRT", crlf(r.text)}},
                    0,
                    converted_to_binary("T.FRT", "U.FRB"),
                    "",
                    {{"U.FRB", bin_file(zeros_with(r.entries))}}});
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
