// End-to-end runner: each case runs the built program in a fresh scratch
// folder holding the synthetic game file, then compares the exit status,
// both output streams and the bytes of every file in the folder.
#ifndef QUILLORN_TESTS_E2E_H
#define QUILLORN_TESTS_E2E_H

#include <map>
#include <optional>
#include <string>
#include <vector>

using file_map = std::map<std::string, std::string>;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

/// A scratch folder, removed with everything in it at the end of its scope.
struct scratch {
    std::string dir;
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    std::string path(const std::string& name) const;
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    /// Every regular file (symbolic links not followed) and its bytes.
    file_map files() const;
};

/// Runs the program in `where` with `args` (argv[0] is `argv0`).
run_result run_quillorn(const scratch& where,
                        const std::vector<std::string>& args,
                        const std::string& argv0 = "quillorn");

/// One row of an end-to-end table. Files not named in `after` must hold
/// what they held before; a name mapped to nullopt must not exist after.
struct e2e_case {
    std::string name;
    std::vector<std::string> args;
    file_map before;  // besides doom.exe, unless it is named here
    int status;
    std::string out;
    std::string err;
    std::map<std::string, std::optional<std::string>> after;
};

/// Runs one row in a fresh folder and checks everything it says.
void check_case(const e2e_case& row);

/// The fixture's game file with frame table bytes from `table` (14,336).
std::string game_with_table(const std::string& table);

/// The fixture's frame table bytes.
std::string fixture_table();

/// A binary patch file image: the version bytes, then `table`.
std::string bin_file(const std::string& table,
                     const std::string& version = "\x9a\x99\x99\x3f");

/// The text with every "\n" replaced by "\r\n", as the writer stores it.
std::string crlf(const std::string& text);

#endif
