// End-to-end runner: each case runs the built program in a fresh scratch
// folder holding the synthetic game file, then compares the exit status,
// both output streams and the bytes of every file in the folder.
#ifndef QUILLORN_TESTS_E2E_H
#define QUILLORN_TESTS_E2E_H

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "game_layout.h"

using file_map = std::map<std::string, std::string>;

struct run_result {
    int status;  // -1 when a signal ended the run
    std::string out;
    std::string err;
    long peak_kib = 0;  // peak resident set size of the run
    int signal = 0;     // the signal that ended the run, if one did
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
    /// Every regular file, in sub-folders too ("SUB/NAME"), and its bytes;
    /// symbolic links are not followed.
    file_map files() const;
};

/// Everything under the folder `dir`, by its path from there, its kind told
/// by the key: "NAME" a regular file (its bytes), "NAME@" a symbolic link
/// (its target), "NAME/" a folder, "NAME|" anything else. Nothing is
/// followed.
file_map folder_tree(const std::string& dir);

/// Runs the program in `where` with `args` (argv[0] is `argv0`).
run_result run_quillorn(const scratch& where,
                        const std::vector<std::string>& args,
                        const std::string& argv0 = "quillorn");

/// As run_quillorn, but every write past `max_bytes` of a file (the files
/// that take the output streams too) fails with EFBIG, SIGXFSZ ignored, so
/// a write can fail part way.
run_result run_quillorn_fsize(const scratch& where,
                              const std::vector<std::string>& args,
                              long long max_bytes);

/// How a run departs from the plain one.
struct run_setup {
    std::string argv0 = "quillorn";
    std::string out_path;  // standard output goes here; `out` stays empty
    // Made read-only before the run, which cannot write them even as root.
    std::vector<std::string> read_only;
    // Makes what a row's files cannot say (directories, links) before the
    // folder is taken as the state to compare with.
    std::function<void(const scratch&)> prepare;
    // Runs in the child with the streams in place, just before the program
    // starts: to close a stream, set a limit or a signal's disposition.
    std::function<void()> in_child;
};

/// As run_quillorn, set up as `setup` says.
run_result run_quillorn(const scratch& where,
                        const std::vector<std::string>& args,
                        const run_setup& setup);

/// A run that goes on while the test acts on the folder; finish() waits
/// for its end, and a run never finished is killed.
struct background_run {
    int pid = -1;
    scratch streams;  // receives its standard output and error
    ~background_run();
};

/// Starts the program as run_quillorn does and returns without waiting.
void start_quillorn(background_run& run, const scratch& where,
                    const std::vector<std::string>& args,
                    const run_setup& setup = {});

/// Waits for a started run to end.
run_result finish(background_run& run);

/// Waits, five seconds at most, until the started run `pid` has the file
/// at `path` open; false if it never does.
bool wait_until_open(int pid, const std::string& path);

/// Whether the started run `pid` has ended; it is left to finish() to reap.
bool has_ended(int pid);

/// Waits, ten seconds at most, until the started run `pid` waits in the
/// kernel for a lock on the file at `path`, which it does once it has
/// found the lock taken for a while; false if it ends or never does.
bool wait_until_blocked(int pid, const std::string& path);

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

/// True when the program runs through a launcher (QUILLORN_LAUNCHER), as a
/// Windows build does under Wine. Its standard streams are then compared
/// with CR LF read as LF.
bool launched();

/// True when the launcher is Wine, running a Windows build.
bool under_wine();

/// True when the launcher is Node, running the WebAssembly build.
bool under_node();

/// Skips the rest of the test when the program runs through any launcher;
/// `why` names what only a native Linux program can pose.
#define SKIP_IF_LAUNCHED(why)                                                  \
    do {                                                                       \
        if (launched())                                                        \
            GTEST_SKIP() << why;                                               \
    } while (0)

/// Skips the rest of the test under Wine; `why` names what Wine lacks.
#define SKIP_UNDER_WINE(why)                                                   \
    do {                                                                       \
        if (under_wine())                                                      \
            GTEST_SKIP() << why;                                               \
    } while (0)

/// Skips the rest of the test under Node; `why` names what a program built
/// with Emscripten cannot do there.
#define SKIP_UNDER_NODE(why)                                                   \
    do {                                                                       \
        if (under_node())                                                      \
            GTEST_SKIP() << why;                                               \
    } while (0)

/// Runs one row in a fresh folder and checks everything it says. With
/// `game` false the folder gets no doom.exe of its own.
void check_case(const e2e_case& row, const run_setup& setup = {},
                bool game = true);

/// The name, in its folder, of the journal of the file at `path` as it is
/// now: it names the file's volume and index. Empty if there is no file.
std::string journal_name(const std::string& path);

/// Whether `name`, a name in a folder, is one a journal is given.
bool is_journal_name(const std::string& name);

/// All the bytes of the file at `path`; empty if it cannot be read.
std::string read_file(const std::string& path);

/// The fixture's game file with frame table bytes from `table` (14,336).
std::string game_with_table(const std::string& table);

/// The fixture's frame table bytes.
std::string fixture_table();

/// The fixture's frame table with every bit flipped, so that it differs
/// from the fixture's in each of its bytes.
std::string flipped_table();

/// The fixture's entries in reverse order, so that a table read from a
/// patch file differs from the game file's.
std::string reversed_table();

/// A frame table of zeros.
std::string zero_table();

/// `table` (14,336 bytes) with the given entries replaced.
std::string table_with(std::string table,
                       const std::map<int, entry_values>& entries);

/// A binary patch file image: the version bytes, then `table`.
std::string bin_file(const std::string& table,
                     const std::string& version = BIN_PATCH_VERSION);

/// The text with every "\n" replaced by "\r\n", as the writer stores it.
std::string crlf(const std::string& text);

#endif
