// Runs every command once for each file I/O call it makes, with that call
// made to fail, and checks that a failed run says so, leaves every file old
// or new and leaves no temporary file that it does not name. What a failure
// must give is keyed to the file the call touches and to whether the run
// had committed, never to the call's place in the run.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_texts.h"
#include "fault_cases.h"
#include "game_fixture.h"

namespace {

struct fault_run {
    run_result result;
    long calls = -1;  // counted calls; -1 when the run never reported them
    // What the first failing call touched and its phase ("T.FRT before").
    std::string failed;
    file_map files;
    // After a next run without faults, which puts back what a journal
    // kept: what it said, and the files.
    std::string next_err;
    file_map next_files;
};

}  // namespace

static const char* const POSIX_FAULTS =
    "LD_PRELOAD fails the C library calls of a Linux program only";

static const char* const CALLS[] = {
    "open",  "read",      "pread",  "write", "pwrite", "lseek",
    "fstat", "ftruncate", "fsync",  "close", "rename", "renameat2",
    "link",  "unlink",    "fchmod", "flock", "fcntl"};

static const std::string TEXT_PATCH =
    crlf(TEXT_HEADER + "$ Entry #4 -- X\n1 2 3 4 5 6 7\n\n"
                       "$511\n4294967295 0 0 0\n0 0 9\n\n");
static const std::string OLD_TEXT = crlf(TEXT_HEADER + "$0\n1\n");

static file_map folder_before(const command_case& c)
{
    file_map before = c.before;
    before["doom.exe"] = fixture_game_file();
    for (const auto& [of, name, to] : LINKS)
        if (c.name == of)
            before[name] = before[to];
    return before;
}

// A run that a fault sends into a loop ends, where it would hold up the
// test or fill the disk: none takes two seconds of the processor (a run
// takes a few milliseconds) or writes a file of 16 MiB. The program
// catches SIGXCPU; the hard limit kills it.
static void bounded()
{
    struct rlimit cpu = {2, 3};
    struct rlimit size = {1 << 24, 1 << 24};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        ::setrlimit(RLIMIT_FSIZE, &size) != 0)
        ::_exit(127);
}

// What the command that reads a file written in place writes.
static const char READ_OUT[] = "Z.FRB";

// The calls after which the run has committed: the one that gives the
// file written its name, the flush of a journal made void, or the removal
// of a journal.
static std::string commit_marks(const command_case& c)
{
    std::string name =
        "^" + std::regex_replace(c.target, std::regex("\\."), "\\.") + "$";
    return "renameat2:" + name + ",rename:" + name + ",link:" + name +
           ",unlink:" + JOURNAL_NAME + ",void:" + JOURNAL_NAME;
}

// The fault library's settings for `f` in a run of `c`, which reports in
// the folder `side`.
static run_setup fault_setup(const command_case& c, const fault& f,
                             const scratch& side)
{
    std::vector<std::string> vars = {
        std::string("CALL=") + f.call,      "AT=" + std::to_string(f.at),
        "ERRNO=" + std::to_string(f.error), "COUNT=" + side.path("count"),
        "REPORT=" + side.path("failed"),    "COMMIT=" + commit_marks(c)};
    if (f.sticky)
        vars.emplace_back("STICKY=1");
    if (f.short_write)
        vars.emplace_back("SHORT=1");
    if (*f.always != '\0')
        vars.push_back(std::string("ALWAYS=") + f.always);
    if (*f.file != '\0')
        vars.push_back(std::string("FILE=") + f.file);
    if (*f.phase != '\0')
        vars.push_back(std::string("PHASE=") + f.phase);
    run_setup setup = with_fault(vars);
    setup.in_child = [load = setup.in_child] {
        bounded();
        load();
    };
    return setup;
}

static fault_run run_with_fault(const command_case& c, const fault& f)
{
    scratch folder;
    scratch side;
    for (const auto& [name, bytes] : c.before)
        folder.write(name, bytes);
    folder.write("doom.exe", fixture_game_file());
    for (const auto& [of, name, to] : LINKS)
        if (c.name == of) {
            EXPECT_EQ(
                ::link(folder.path(to).c_str(), folder.path(name).c_str()), 0);
        }
    fault_run run;
    run.result = run_quillorn(folder, c.args, fault_setup(c, f, side));
    if (side.exists("count"))
        run.calls = std::stol(side.read("count"));
    if (side.exists("failed"))
        run.failed = side.read("failed");
    run.files = folder.files();
    run_setup plain;
    plain.in_child = bounded;
    run.next_err = run_quillorn(folder, c.reader, plain).err;
    run.next_files = folder.files();
    run.next_files.erase(READ_OUT);
    return run;
}

// One line of a failed run's standard error, or false if it is none.
static bool error_line(const std::string& line, std::string& verb,
                       std::string& path)
{
    static const std::regex plain(
        "Error: ([a-z_]+)\\(\\): Cannot "
        "(open|read|write|flush|close|lock|remove|create a temporary file "
        "beside) (\\S+)!");
    static const std::regex restored(
        "Error: write_frame_table\\(\\): Cannot (write|flush|close) "
        "doom\\.exe! (Its frame table was restored as it was|Restoring its "
        "frame table failed too; the next run puts it back)\\.");
    static const std::regex kept(
        "WARNING: The old bytes of \\S+ are kept in (\\S+), which the next "
        "run puts back");
    static const std::regex stray("WARNING: Cannot remove (\\S+)!");
    std::smatch m;
    if (std::regex_match(line, m, kept) && is_journal_file(m[1])) {
        verb = "remove";
        path = m[1];
        return true;
    }
    // A temporary file dropped before the run failed.
    if (std::regex_match(line, m, stray)) {
        verb = "remove";
        path = m[1];
        return true;
    }
    if (std::regex_match(line, m, restored)) {
        verb = m[1];
        path = "doom.exe";
        return true;
    }
    if (!std::regex_match(line, m, plain))
        return false;
    verb = m[2];
    path = m[3];
    // A failed write of the game file says whether it was restored, once
    // it was touched.
    return m[1] != "write_frame_table" || verb != "close";
}

// A failed run's standard error: "Cannot remove" lines naming the
// temporary files left behind, then the one error that ended the run.
static bool well_formed_error(const std::string& err,
                              std::set<std::string>& left)
{
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos)
            return false;
        std::string verb;
        std::string path;
        if (!error_line(err.substr(start, end - start), verb, path))
            return false;
        start = end + 1;
        if (verb != "remove")
            return start == err.size();
        left.insert(path);
    }
    return false;
}

// After a failed run every file holds its old bytes or the ones a run
// without faults gives it, the game file its old ones; a file besides is
// a temporary file or a journal that the message names.
static std::string files_after_failure(const command_case& c,
                                       const fault_run& base,
                                       const fault_run& run,
                                       const std::set<std::string>& left)
{
    file_map before = folder_before(c);
    std::set<std::string> names;
    const file_map* maps[] = {&before, &base.files, &run.files};
    for (const file_map* m : maps)
        for (const auto& [name, bytes] : *m)
            names.insert(name);
    auto state = [](const file_map& m, const std::string& name) {
        auto found = m.find(name);
        return found == m.end() ? std::optional<std::string>()
                                : std::optional<std::string>(found->second);
    };
    for (const std::string& name : names) {
        std::optional<std::string> now = state(run.files, name);
        std::optional<std::string> old = state(before, name);
        std::optional<std::string> made = state(base.files, name);
        if (!old && !made) {
            if (!(is_temp_name(name) || is_journal_file(name)) ||
                left.count(name) == 0)
                return name + " left behind by a failed run";
        } else if (name == "doom.exe" ? now != old
                                      : now != old && now != made) {
            return name + " is neither old nor new after a failed run";
        }
    }
    return "";
}

// The first file that a failed run must leave alone but changed, or "".
static std::string harmed(const command_case& c, const fault_run& run)
{
    file_map before = folder_before(c);
    std::vector<std::string> kept = c.kept;
    kept.push_back("doom.exe");
    for (const std::string& name : kept) {
        auto found = run.files.find(name);
        if (found == run.files.end() || found->second != before[name])
            return name + " changed by a failed run";
    }
    return "";
}

// Standard error without the lines that name a stray: a temporary name, or
// the name of a journal made void that stays; `named` gets those names.
static std::string without_strays(const std::string& err,
                                  std::set<std::string>& named)
{
    static const std::regex stray("WARNING: Cannot remove (\\S+)!\n");
    std::string kept;
    std::size_t from = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), stray), end; it != end;
         ++it) {
        std::string name = (*it)[1];
        if (!is_temp_name(name) && !is_journal_file(name))
            continue;
        named.insert(name);
        kept += err.substr(from, it->position(0) - from);
        from = it->position(0) + it->length(0);
    }
    return kept + err.substr(from);
}

static file_map without_strays(const file_map& files,
                               const std::set<std::string>& named)
{
    file_map kept;
    for (const auto& [name, bytes] : files)
        if (!is_temp_name(name) && named.count(name) == 0)
            kept[name] = bytes;
    return kept;
}

// What is wrong with one run, or "" if nothing is. A failed run is judged
// by what it leaves once the next run has put back what it kept.
static std::string problem(const command_case& c, const fault_run& base,
                           const fault_run& run, const fault& f)
{
    const run_result& r = run.result;
    if (run.calls < 0)
        return "the run did not exit normally; status " +
               std::to_string(r.status);
    if (r.status == 0) {
        // Where the old file cannot be removed once the new one has its
        // name, it stays under the temporary name, and the run says so; so
        // does the name of a journal made void.
        std::set<std::string> named;
        if (r.out != base.result.out ||
            without_strays(r.err, named) != base.result.err)
            return "success with other output: " + r.out + r.err;
        file_map files = without_strays(run.files, named);
        for (const auto& [name, bytes] : files)
            if (base.files.count(name) == 0 || base.files.at(name) != bytes)
                return "success, but " + name + " is not as without faults";
        return files == base.files ? "" : "success with a file missing";
    }
    if (r.status != 255)
        return "status " + std::to_string(r.status);
    std::set<std::string> left;
    if (!well_formed_error(r.err, left))
        return "error message: " + r.err;
    if (r.out.find(c.done) != std::string::npos)
        return "completion message after a failure";
    // Without renameat2 no exchange can be undone: a folder flush that
    // fails after the rename leaves the new file in place, and says so.
    if (std::string(f.always).find("renameat2") != std::string::npos &&
        std::string(f.call) == "fsync" &&
        r.err.find("Cannot flush") != std::string::npos &&
        r.err.find("write_frame_table") == std::string::npos &&
        run.files == base.files)
        return "";
    static const std::regex undone(
        "(WARNING: A run cut short was undone: \\S+ has its old bytes "
        "back\n)*");
    if (!std::regex_match(run.next_err, undone))
        return "the next run says: " + run.next_err;
    fault_run next = run;
    next.files = run.next_files;
    std::string why = harmed(c, next);
    return why.empty() ? files_after_failure(c, base, next, left) : why;
}

namespace {

struct tally {
    int made = 0;
    int passed = 0;
    // Whether a journal that a failed run leaves must be one it could not
    // remove.
    bool journals = false;
};

}  // namespace

static std::string fault_name(const fault& f)
{
    return std::string(f.call) + " failing with " + std::to_string(f.error) +
           (f.short_write ? " after a short write" : "") +
           (*f.always == '\0' ? "" : ", " + std::string(f.always) + " always") +
           (*f.file == '\0' ? "" : std::string(", on ") + f.file) +
           (*f.phase == '\0' ? "" : std::string(", ") + f.phase);
}

// A journal stays only where the failed run could not put the old bytes
// back, and then it says that the next run will.
static std::string journal_left(const fault_run& run)
{
    if (run.result.status == 0)
        return "";
    for (const auto& [name, bytes] : run.files)
        if (is_journal_file(name) &&
            run.result.err.find("the next run puts") == std::string::npos)
            return name + " left behind, unnamed: " + run.result.err;
    return "";
}

// Fails the 1st, 2nd, ... call of `f.call` until a run makes fewer calls,
// and judges each by the file that call touched and the phase of the run.
static void fail_each_call(const command_case& c, const fault_run& base,
                           fault f, tally& count)
{
    const std::string what = fault_name(f);
    // The matrix judges the calls it has rows for.
    bool judged = matrix_judges(c, f);
    for (f.at = 1; f.at <= 1000; ++f.at) {
        fault_run run = run_with_fault(c, f);
        std::string why = problem(c, base, run, f);
        if (run.calls >= 0 && run.calls < f.at) {
            EXPECT_EQ(why, "") << what << ": never failed";
            return;
        }
        if (why.empty() && count.journals)
            why = journal_left(run);
        if (why.empty() && judged && !f.sticky && !f.short_write &&
            std::string(f.always) != "unlink:5" && !run.failed.empty())
            why = against_matrix(c, f, run.failed, run.result);
        ++count.made;
        count.passed += why.empty() ? 1 : 0;
        EXPECT_EQ(why, "") << what << ", call " << f.at << " (" << run.failed
                           << ")";
        if (run.calls < 0)
            return;
    }
    ADD_FAILURE() << f.call << " is called without end";
}

// A file system without locks refuses them with ENOLCK or EINVAL; a disk
// fails a flush with EIO, or ENOSPC where it could not place the data; a
// rename refuses a name mounted over with EBUSY or EXDEV.
static std::vector<int> errors_of(const char* call)
{
    if (std::string(call) == "flock")
        return {ENOLCK, EINVAL};
    if (std::string(call) == "renameat2")
        return {EIO, ENOSPC, EBUSY, EXDEV};
    return {EIO, ENOSPC};
}

// Each kind of file a command touches, as the fault library matches its
// name: every call that touches it fails, from the first on.
static std::vector<std::string> file_patterns(const command_case& c)
{
    auto exactly = [](const std::string& name) {
        return "^" + std::regex_replace(name, std::regex("\\."), "\\.") + "$";
    };
    std::vector<std::string> files = {"^/$", exactly(GAME), JOURNAL_NAME,
                                      exactly(c.target),
                                      "-[0-9a-z]{12}\\.tmp$"};
    if (!c.input.empty())
        files.push_back(exactly(c.input));
    return files;
}

class EveryCommand : public testing::TestWithParam<command_case> {};
class InPlace : public testing::TestWithParam<command_case> {};

// A run that fails once it has made a journal puts the old bytes back and
// removes its journal; one stays only where that fails too, and then the
// run says so.
TEST_P(InPlace, FailedRunLeavesNoJournalItCouldRemove)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const command_case& c = GetParam();
    fault_run base = run_with_fault(c, {});
    ASSERT_EQ(base.result.status, 0) << base.result.err;
    tally count;
    count.journals = true;
    for (const char* call : CALLS)
        fail_each_call(c, base, {call, 0, EIO}, count);
    std::printf("%s: %d injected-fault runs made, %d passed\n", c.name.c_str(),
                count.made, count.passed);
}

TEST_P(EveryCommand, FailsCleanlyWhereverACallFails)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const command_case& c = GetParam();
    fault_run base = run_with_fault(c, {});
    ASSERT_EQ(base.calls, 0) << "the fault library was not loaded";
    ASSERT_EQ(base.result.status, 0) << base.result.err;
    ASSERT_EQ(base.result.out, c.done);
    ASSERT_EQ(base.result.err, "");
    ASSERT_NE(base.files, folder_before(c)) << "the command wrote nothing";
    ASSERT_TRUE(has_matrix(c)) << "no fault matrix";
    tally count;
    for (const char* call : CALLS)
        for (int error : errors_of(call)) {
            fail_each_call(c, base, {call, 0, error}, count);
            // A temporary file that cannot be removed must be named.
            fail_each_call(c, base, {call, 0, error, false, false, "unlink:5"},
                           count);
        }
    for (const char* call : RETRIED_CALLS)
        fail_each_call(c, base, {call, 0, EINTR}, count);
    // A disk that fills up part way through a write.
    for (const char* call : {"write", "pwrite"})
        fail_each_call(c, base, {call, 0, ENOSPC, false, true}, count);
    // A file system without renameat2's flags: rename, link and unlink
    // stand in; without links either, a placeholder holds a new name.
    for (const char* call : {"rename", "link", "unlink", "fsync", "close"})
        fail_each_call(c, base, {call, 0, EIO, false, false, NO_EXCHANGE},
                       count);
    for (const char* call : {"rename", "fsync", "close"})
        fail_each_call(c, base, {call, 0, EIO, false, false, NO_LINKS}, count);
    std::printf("%s: %d injected-fault runs made, %d passed\n", c.name.c_str(),
                count.made, count.passed);
}

// Every call of a kind on one file fails, from the first or a later one on,
// before the commit or after it: a disk that fails where that file lies.
TEST_P(EveryCommand, FailsCleanlyWhereAFileFails)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const command_case& c = GetParam();
    fault_run base = run_with_fault(c, {});
    ASSERT_EQ(base.result.status, 0) << base.result.err;
    tally count;
    const std::vector<std::string> files = file_patterns(c);
    for (const char* call : CALLS)
        for (const std::string& file : files)
            for (const char* phase : {BEFORE, AFTER})
                fail_each_call(
                    c, base,
                    {call, 1, EIO, true, false, "", file.c_str(), phase},
                    count);
    std::printf("%s: %d injected-fault runs made, %d passed\n", c.name.c_str(),
                count.made, count.passed);
}

static const command_case RT = {
    "rt", {"-rt", "t"}, {{"T.FRT", OLD_TEXT}}, {}, retrieved("T.FRT"), "T.FRT",
};
static const command_case RT_CON = {
    "rt_condensed",        {"-rt", "t", "-con"},
    {{"T.FRT", OLD_TEXT}}, {},
    retrieved("T.FRT"),    "T.FRT",
};
static const command_case RB = {
    "rb", {"-rb", "t"}, {{"T.FRB", "old"}}, {}, retrieved("T.FRB"), "T.FRB",
};
// The game file is written in place: the next run reads it.
static const command_case PT = {
    "pt",      {"-pt", "t"},     {{"T.FRT", TEXT_PATCH}},
    {"T.FRT"}, patched("T.FRT"), GAME,
    "T.FRT",   {"-rb", "z"},
};
static const command_case PB = {
    "pb",      {"-pb", "t"},     {{"T.FRB", bin_file(flipped_table())}},
    {"T.FRB"}, patched("T.FRB"), GAME,
    "T.FRB",   {"-rb", "z"},
};
static const command_case CT = {
    "ct",
    {"-ct", "t", "u"},
    {{"T.FRT", TEXT_PATCH}, {"U.FRB", "old"}},
    {"T.FRT"},
    converted_to_binary("T.FRT", "U.FRB"),
    "U.FRB",
    "T.FRT",
};
static const command_case CB = {
    "cb",
    {"-cb", "u", "t"},
    {{"U.FRB", bin_file(flipped_table())}, {"T.FRT", OLD_TEXT}},
    {"U.FRB"},
    converted_to_text("U.FRB", "T.FRT"),
    "T.FRT",
    "U.FRB",
};
static const command_case E = {
    "e",       {"-e", "t", "2", "5"},   {{"T.FRT", OLD_TEXT}},
    {"T.FRT"}, appended(2, 5, "T.FRT"), "T.FRT",
};
// T.FRT has a second name, L: in a folder that no one else may write, it
// is written in place, and the next run reads it.
static const command_case RT_IN_PLACE = {
    "rt_in_place",
    {"-rt", "t"},
    {{"T.FRT", TEXT_PATCH}},
    {},
    retrieved("T.FRT"),
    "T.FRT",
    "",
    {"-ct", "t", "z"},
};
static const command_case E_NEW = {
    "e_new", {"-e", "t", "2", "5"}, {}, {}, appended(2, 5, "T.FRT"), "T.FRT",
};

INSTANTIATE_TEST_SUITE_P(FaultInjection, EveryCommand,
                         testing::Values(RT, RT_CON, RT_IN_PLACE, RB, PT, PB,
                                         CT, CB, E, E_NEW),
                         [](const testing::TestParamInfo<command_case>& info) {
                             return info.param.name;
                         });
INSTANTIATE_TEST_SUITE_P(FaultInjection, InPlace,
                         testing::Values(RT_IN_PLACE, PT, PB),
                         [](const testing::TestParamInfo<command_case>& info) {
                             return info.param.name;
                         });

static const char TEMP_FILE[] = "-[0-9a-z]{12}\\.tmp$";
static const char FOLDER_NAME[] = "^/$";
static const char GAME_NAME[] = "^doom\\.exe$";

// The name of `c`'s patch file read, as the fault library matches it.
static std::string input_name(const command_case& c)
{
    return "^" + std::regex_replace(c.input, std::regex("\\."), "\\.") + "$";
}

// A close that fails may have lost what was written: never a success.
TEST(WrittenFile, FailedCloseIsReported)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const std::pair<command_case, std::string> rows[] = {
        {RT, "write_text_file(): Cannot close T.FRT"},
        {RB, "write_bin_file(): Cannot close T.FRB"},
        {CT, "write_bin_file(): Cannot close U.FRB"},
        {CB, "write_text_file(): Cannot close T.FRT"},
        {E, "write_text_file(): Cannot close T.FRT"},
    };
    for (const auto& [c, message] : rows) {
        SCOPED_TRACE(c.name);
        fault_run run = run_with_fault(
            c, {"close", 1, EIO, false, false, "", TEMP_FILE, BEFORE});
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "Error: " + message + "!\n");
        EXPECT_EQ(harmed(c, run), "");
    }
}

// A patch file that was only read and cannot be closed fails the run too,
// before anything is written.
TEST(ReadFile, FailedCloseIsReported)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const std::pair<command_case, std::string> rows[] = {
        {PT, "read_text_file(): Cannot close T.FRT"},
        {PB, "read_bin_file(): Cannot close T.FRB"},
        {CT, "read_text_file(): Cannot close T.FRT"},
        {CB, "read_bin_file(): Cannot close U.FRB"},
    };
    for (const auto& [c, message] : rows) {
        SCOPED_TRACE(c.name);
        const std::string file = input_name(c);
        fault_run run = run_with_fault(
            c, {"close", 1, EIO, false, false, "", file.c_str(), BEFORE});
        EXPECT_EQ(run.result.err, "Error: " + message + "!\n");
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.files, folder_before(c));
    }
}

TEST(GameFile, PatchedWithOnePositionedWrite)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    for (const command_case& c : {PT, PB}) {
        SCOPED_TRACE(c.name);
        fault_run run =
            run_with_fault(c, {"pwrite", 0, EIO, false, false, "", GAME_NAME});
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.calls, 1);
    }
}

TEST(GameFile, NeverLeftHalfPatched)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const std::string err = "Error: write_frame_table(): Cannot ";
    const std::string back = " doom.exe! Its frame table was restored as it "
                             "was.\n";
    struct row {
        fault f;
        std::string message;
    };
    // The journal is written and flushed, with its folder, before the
    // game file: a failure there leaves the game file untouched.
    const row rows[] = {
        {{"pwrite", 1, EIO, false, false, "", JOURNAL_NAME, BEFORE},
         err + "write doom.exe!\n"},
        {{"fsync", 1, EIO, false, false, "", JOURNAL_NAME, BEFORE},
         err + "flush doom.exe!\n"},
        {{"fsync", 1, EIO, false, false, "", FOLDER_NAME, BEFORE},
         err + "flush doom.exe!\n"},
        {{"pwrite", 1, EIO, false, false, "", GAME_NAME, BEFORE},
         err + "write" + back},
        {{"pwrite", 1, ENOSPC, false, false, "", GAME_NAME, BEFORE},
         err + "write" + back},
        {{"fsync", 1, EIO, false, false, "", GAME_NAME, BEFORE},
         err + "flush" + back},
        // A second handle puts the old table back.
        {{"close", 1, EIO, false, false, "", GAME_NAME, BEFORE},
         err + "close" + back},
        // The restore writes half of the old table too: the half that the
        // failed write changed. It reads as it was, and says so.
        {{"pwrite", 1, EIO, true, false, "", GAME_NAME, BEFORE},
         err + "write" + back},
    };
    for (const command_case& c : {PT, PB})
        for (const row& r : rows) {
            SCOPED_TRACE(c.name + ": " + fault_name(r.f));
            fault_run run = run_with_fault(c, r.f);
            EXPECT_EQ(run.result.status, 255);
            EXPECT_EQ(run.result.out, "");
            EXPECT_EQ(run.result.err, r.message);
            EXPECT_TRUE(run.files["doom.exe"] == fixture_game_file());
        }
}

// A lock that another run still holds after the wait is asked for with a
// call that waits; where that fails too, the run ends there, unlocked,
// before it reads or patches anything.
TEST(Locks, RefusedAfterTheWaitEndsTheRun)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    static const std::string busy = "flock:" + std::to_string(EWOULDBLOCK);
    fault f;
    f.always = busy.c_str();
    fault_run run = run_with_fault(PT, f);
    EXPECT_EQ(run.result.status, 255);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err,
              "WARNING: Waiting for another run to finish with T.FRT\n"
              "Error: read_text_file(): Cannot lock T.FRT!\n");
    EXPECT_EQ(harmed(PT, run), "");
}

// Success is printed only once the new name would survive a power cut: the
// rename, then the flush of its folder, then the message.
TEST(WrittenFile, FolderFlushedBeforeSuccess)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs strace";
    for (const command_case& c : {RT, CT, E, E_NEW}) {
        SCOPED_TRACE(c.name);
        scratch folder;
        for (const auto& [name, bytes] : folder_before(c))
            folder.write(name, bytes);
        std::string command = "cd '" + folder.dir +
                              "' && strace -qq -o trace -e trace=rename,"
                              "renameat2,link,fsync,write '" QUILLORN_BIN "'";
        for (const std::string& arg : c.args)
            command += " '" + arg + "'";
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
        std::string trace = folder.read("trace");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            trace, m, std::regex("(rename|renameat2|link)\\([^\\n]*\\n")));
        std::size_t renamed = m.position(0) + m.length(0);
        std::size_t flushed = trace.find("fsync(", renamed);
        std::size_t printed = trace.find("write(1,", renamed);
        EXPECT_NE(printed, std::string::npos);
        EXPECT_LT(flushed, printed) << trace;
    }
}

// Where the system cannot rename without replacing, a link gives the new
// file its name; from then on the run has succeeded, even if the temporary
// name cannot be removed.
TEST(WrittenFile, LinkedNewFileIsASuccess)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    fault f;
    f.always = "renameat2:22,unlink:5";
    fault_run base = run_with_fault(E_NEW, {});
    fault_run run = run_with_fault(E_NEW, f);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, base.result.out);
    EXPECT_TRUE(std::regex_match(
        run.result.err,
        std::regex("WARNING: Cannot remove T\\.FRT-[0-9a-z]{12}\\.tmp!\n")))
        << run.result.err;
    EXPECT_EQ(run.files["T.FRT"], base.files["T.FRT"]);
}

// A file put under the name by another program while -e writes (an editor
// saving it) gets the range as if -e had begun on it: one line break in
// front where it ends none, none where it ends one, its 0x1A bytes gone.
// Where there is no exchange (Windows; a Linux file system without
// renameat2's flags) the rename that replaces the file checks first that
// the name still leads to the file the run locked, or the editor's save
// is lost.
TEST(WrittenFile, AppendStartsOverOnAFileReplacedMeanwhile)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const std::string no_break = OLD_TEXT.substr(0, OLD_TEXT.size() - 2);
    struct row {
        const char* name;
        std::string old;          // T.FRT as the run found it
        std::string replacement;  // what took its name meanwhile
    };
    const row rows[] = {
        {"onto a break, from none", no_break, OLD_TEXT},
        {"onto none, from a break", OLD_TEXT, no_break},
        {"onto 0x1A bytes", no_break, no_break + "\x1a\x1a"},
        // Bytes of its own, which the run must not write over.
        {"onto an editor's save", OLD_TEXT, crlf(TEXT_HEADER + "$7\n7\n")},
    };
    for (const char* always : {"", NO_EXCHANGE})
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) +
                         (*always ? ", no exchange" : ""));
            scratch alone;
            alone.write("doom.exe", fixture_game_file());
            alone.write("T.FRT", r.replacement);
            ASSERT_EQ(run_quillorn(alone, E.args).status, 0);
            scratch folder;
            scratch side;
            folder.write("doom.exe", fixture_game_file());
            folder.write("T.FRT", r.old);
            folder.write("NEW", r.replacement);
            // The run is held at the flush of its new bytes, before its
            // commit, while the name changes.
            std::vector<std::string> vars = {"CALL=fsync",
                                             "AT=1",
                                             std::string("FILE=") + TEMP_FILE,
                                             "DELAY=10000",
                                             "DELAY_NOTE=" + side.path("held"),
                                             "RELEASE=" + side.path("go")};
            if (*always != '\0')
                vars.push_back(std::string("ALWAYS=") + always);
            background_run run;
            start_quillorn(run, folder, E.args, with_fault(vars));
            ASSERT_TRUE(wait_for(side.path("held")));
            ASSERT_EQ(::rename(folder.path("NEW").c_str(),
                               folder.path("T.FRT").c_str()),
                      0);
            side.write("go", "");
            run_result result = finish(run);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, E.done);
            EXPECT_EQ(folder.read("T.FRT"), alone.read("T.FRT"));
            EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
        }
}

// Whether `dir` holds a temporary file.
static bool holds_temp(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    bool found = false;
    for (dirent* e = d == nullptr ? nullptr : ::readdir(d);
         e != nullptr && !found; e = ::readdir(d))
        found = is_temp_name(e->d_name);
    if (d != nullptr)
        ::closedir(d);
    return found;
}

// Windows has no exchange: the rename that replaces the file checks first
// that the name still leads to the file the run locked. Here no fault
// library holds the run, so the file it adds to is long: an editor saves
// by rename while -e still copies and flushes it.
TEST(WrittenFile, AppendKeepsAnEditorsSaveWithoutAnExchange)
{
    if (!under_wine())
        GTEST_SKIP() << "the fault library holds the Linux program instead";
    const std::string saved = crlf(TEXT_HEADER + "$7\n7\n");
    scratch alone;
    alone.write("doom.exe", fixture_game_file());
    alone.write("T.FRT", saved);
    ASSERT_EQ(run_quillorn(alone, E.args).status, 0);
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("T.FRT", OLD_TEXT + std::string(64 << 20, '\n'));
    folder.write("NEW", saved);
    background_run run;
    start_quillorn(run, folder, E.args);
    bool made = false;
    for (int tries = 0; tries < 20000 && !made && !has_ended(run.pid);
         ++tries) {
        made = holds_temp(folder.dir);
        if (!made)
            ::usleep(500);
    }
    ASSERT_TRUE(made) << "no temporary file was seen";
    ASSERT_EQ(
        ::rename(folder.path("NEW").c_str(), folder.path("T.FRT").c_str()), 0);
    bool in_time = holds_temp(folder.dir);
    run_result result = finish(run);
    ASSERT_TRUE(in_time) << "the run committed before the save";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, E.done);
    EXPECT_TRUE(folder.read("T.FRT") == alone.read("T.FRT"))
        << "the editor's save is lost";
}

// An append in place writes over the 0x1A bytes that end its file, so
// they are saved in its journal first. Where nothing can be written, not
// even the journal, the file is left as it was.
TEST(WrittenFile, FailedAppendInPlaceOverAnEndOfText)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const std::string ends = std::string(5000, '\x1a');
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    folder.write("T.FRT", OLD_TEXT + ends);
    ASSERT_EQ(::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()),
              0);
    run_result result =
        run_quillorn(folder, {"-e", "t", "0", "511"},
                     with_fault({"CALL=pwrite", "AT=1", "STICKY=1",
                                 "ERRNO=" + std::to_string(ENOSPC)}));
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "Error: file_open(): Cannot write T.FRT!\n");
    EXPECT_TRUE(folder.read("T.FRT") == OLD_TEXT + ends)
        << folder.read("T.FRT").size() << " bytes";
    EXPECT_EQ(folder.files().size(), 3U) << "a stray file";
}

// A folder flush that fails once the new file has taken the old one's place
// puts the old one back: the run fails and says so, every file holds its
// old bytes, and no temporary file is left.
TEST(WrittenFile, FailedFolderFlushPutsTheOldFileBack)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    const std::pair<command_case, std::string> rows[] = {
        {RT, "write_text_file(): Cannot flush T.FRT"},
        {RB, "write_bin_file(): Cannot flush T.FRB"},
        {CT, "write_bin_file(): Cannot flush U.FRB"},
        {CB, "write_text_file(): Cannot flush T.FRT"},
        {E, "write_text_file(): Cannot flush T.FRT"},
        // A new name goes again.
        {E_NEW, "write_text_file(): Cannot flush T.FRT"},
    };
    for (const auto& [c, message] : rows) {
        SCOPED_TRACE(c.name);
        fault f;
        f.call = "fsync";
        f.at = 1;
        f.sticky = true;
        f.file = FOLDER_NAME;
        fault_run run = run_with_fault(c, f);
        EXPECT_EQ(run.result.status, 255);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, "Error: " + message + "!\n");
        file_map before = folder_before(c);
        for (const auto& [name, bytes] : run.files)
            EXPECT_TRUE(before.count(name) == 1 && before[name] == bytes)
                << name
                << (before.count(name) == 1 ? " is not as it was"
                                            : " is left behind");
        EXPECT_EQ(run.files.size(), before.size()) << "a file is missing";
    }
}

// The opens in an strace log of a temporary or journal name that the run
// made before: a run that opens again by its name a file it made. An open
// that looks for a journal some run may have left is no such open.
static std::string reopened(const std::string& trace)
{
    static const std::regex open_call(
        "open(at2?)?\\((?:[^,\"]*, )?\"([^\"]*)\"([^\\n]*)");
    std::set<std::string> made;
    std::string found;
    for (std::sregex_iterator it(trace.begin(), trace.end(), open_call), end;
         it != end; ++it) {
        const std::smatch& m = *it;
        std::string name = m[2].str().substr(m[2].str().rfind('/') + 1);
        if (!is_temp_name(name) && !is_journal_file(name))
            continue;
        if (m[3].str().find("O_CREAT") != std::string::npos)
            made.insert(name);
        else if (made.count(name) != 0)
            found += m.str() + "\n";
    }
    return found;
}

// The options that make strace load the fault library into the program it
// starts, as with_fault() does for a run of its own.
static std::string fault_options(const std::vector<std::string>& vars)
{
    std::string options = "-E LD_PRELOAD='" FAULT_INJECT_LIB "' ";
    for (const std::string& var : vars)
        options += "-E 'QUILLORN_FAULT_" + var + "' ";
    return options;
}

// strace, before the program and its arguments, logging every open of
// the run and what it starts into `log`.
static std::string traced(const std::string& log)
{
    return "strace -f -qq -o '" + log + "' -e trace=open,openat,openat2 ";
}

// What the run made it holds by its handle: the one open of a temporary or
// journal name is the one that makes the file, also where the run starts
// over on a file put in its target's place meanwhile, and where it puts
// back the old bytes of a file it failed to write in place.
TEST(WrittenFile, NeverReopensByNameWhatItMade)
{
    SKIP_IF_LAUNCHED(POSIX_FAULTS);
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs strace";
    {
        SCOPED_TRACE("an append that starts over");
        scratch folder;
        scratch side;
        for (const auto& [name, bytes] : folder_before(E))
            folder.write(name, bytes);
        folder.write("NEW", crlf(TEXT_HEADER + "$7\n7\n"));
        // The run waits at the flush of its new bytes while the name
        // changes.
        std::string command =
            "cd '" + folder.dir + "' && " + traced(side.path("trace")) +
            fault_options({"CALL=fsync", "AT=1",
                           std::string("FILE=") + TEMP_FILE, "DELAY=1000",
                           "DELAY_NOTE=" + side.path("delayed")}) +
            "'" QUILLORN_BIN "' -e t 2 5 >'" + side.path("out") + "' 2>&1";
        int status = -1;
        std::thread run([&] { status = std::system(command.c_str()); });
        struct stat st {};
        for (int tries = 0;
             tries < 500 && ::stat(side.path("delayed").c_str(), &st) != 0;
             ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool renamed = ::rename(folder.path("NEW").c_str(),
                                folder.path("T.FRT").c_str()) == 0;
        run.join();
        EXPECT_TRUE(renamed);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << side.read("out");
        EXPECT_EQ(reopened(side.read("trace")), "");
    }
    {
        SCOPED_TRACE("a write in place cut short");
        scratch folder;
        scratch side;
        for (const auto& [name, bytes] : folder_before(RT))
            folder.write(name, bytes);
        // A second name: the file is written in place.
        ASSERT_EQ(
            ::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()), 0);
        // ulimit -f counts blocks of 512 bytes: the run cannot write
        // beyond 1,024 bytes of a file, which T.FRT needs.
        std::string command =
            "cd '" + folder.dir + "' && " + traced(side.path("trace")) +
            "sh -c \"trap '' XFSZ; ulimit -f 2; exec '" + QUILLORN_BIN +
            "' -rt t\" >'" + side.path("out") + "' 2>&1";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255)
            << side.read("out");
        EXPECT_EQ(folder.read("T.FRT"), RT.before.at("T.FRT"));
        EXPECT_EQ(reopened(side.read("trace")), "");
    }
}
