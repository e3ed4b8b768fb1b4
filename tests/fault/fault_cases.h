// The fault test's faults and cases, shared by its runs and its matrix.
#ifndef QUILLORN_TESTS_FAULT_FAULT_CASES_H
#define QUILLORN_TESTS_FAULT_FAULT_CASES_H

#include <cerrno>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

struct fault {
    const char* call = "";  // empty: no call is counted or fails
    long at = 0;            // the Nth counted call fails; 0: none does
    int error = EIO;
    bool sticky = false;  // every call from the Nth on fails
    // The Nth write writes half and says so, the next one fails.
    bool short_write = false;
    // "NAME:ERRNO,...": fail on every call besides. Pointers, not strings,
    // keep GCC 12 at -O3 from warning falsely on the rows of structs.
    const char* always = "";
    // Only calls that touch a file whose name this matches count ("/" for
    // folders), and only those made in this phase ("before" or "after" the
    // commit); empty: every one.
    const char* file = "";
    const char* phase = "";
};

struct command_case {
    std::string name;
    std::vector<std::string> args;
    file_map before;                // besides doom.exe
    std::vector<std::string> kept;  // besides doom.exe: safe from a failure
    std::string done;               // the completion message
    std::string target;             // the file it writes
    std::string input = "";         // the patch file it reads, if any
    // What the next run does: the usage screen, or, for a file written in
    // place, a command that reads it and so finds its journal, and writes
    // READ_OUT.
    std::vector<std::string> reader = {};
};

// Names the case in test names and messages.
inline void PrintTo(const command_case& c, std::ostream* os)
{
    *os << c.name;
}

// A journal's name: after the identity of the file it guards, or, in the
// older form, after its name.
inline constexpr char JOURNAL_NAME[] =
    "^(\\.quillorn-journal-[0-9a-f]{16}-[0-9a-f]{16}|.+-journal)$";

inline bool is_journal_file(const std::string& name)
{
    static const std::regex journal(JOURNAL_NAME, std::regex::extended);
    return std::regex_match(name, journal);
}

inline bool is_temp_name(const std::string& name)
{
    static const std::regex temp("(.*/)?[^/]+-[0-9a-z]{12}\\.tmp");
    return std::regex_match(name, temp);
}

// Second names that a case gives to files of its own: {case, name, file}.
inline constexpr const char* LINKS[][3] = {{"rt_in_place", "L", "T.FRT"}};

// The calls that the platform layer makes again when a signal interrupts
// them.
inline constexpr const char* RETRIED_CALLS[] = {
    "open", "read", "pread", "write", "pwrite", "fsync", "ftruncate", "flock"};

inline constexpr char GAME[] = "doom.exe";
// The phases of a run: before its commit, and after it.
inline constexpr char BEFORE[] = "before";
inline constexpr char AFTER[] = "after";

// A file system without renameat2's flags: rename and link stand in.
inline constexpr char NO_EXCHANGE[] = "renameat2:22";
// Without hard links either, a file made under the free name holds it for
// the rename.
inline constexpr char NO_LINKS[] = "renameat2:22,link:1";

/// Whether `c` has a fault matrix.
bool has_matrix(const command_case& c);

/// Whether the matrix judges a failure of `f`'s call, posed as `f` is.
bool matrix_judges(const command_case& c, const fault& f);

/// What is wrong with the run `r` of `c` where `f` failed a call, by what
/// the matrix holds for the file that call touched and the run's phase,
/// as the fault library told them (`failed`: "T.FRT before\n"); "" if
/// nothing is.
std::string against_matrix(const command_case& c, const fault& f,
                           const std::string& failed, const run_result& r);

#endif
