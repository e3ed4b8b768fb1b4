// What a run promises under events from outside it: closed or unwritable
// standard streams, limits on file size and address space, signals and
// FIFOs. Each run is held up against an undisturbed run of the same command.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "e2e_safety.h"
#include "game_fixture.h"
#include "game_layout.h"

// A newly opened file gets the lowest free descriptor. With 0, 1 or 2 closed, a file the program
// opens could take that number and receive its messages. Comparing the folder with that of the
// plain run shows such stray bytes.
TEST(ClosedStream, NeverReachesAFile)
{
    SKIP_UNDER_WINE("Wine gives a closed descriptor to a file of its own "
                    "before the program starts");
    struct row {
        args_list args;
        file_map before;
        std::string link;  // made a symbolic link to doom.exe
        int status;
        std::string err;
    };
    // The first three rows reach the game file through a link and are refused; the last two
    // succeed, so they write files while a stream is missing.
    const row rows[] = {
        {{"-e", "s", "0", "5"}, {}, "S.FRT", 255, is_game_file("S.FRT")},
        {{"-rb", "t"}, {}, "T.FRB", 255, is_game_file("T.FRB")},
        {{"-pb", "t"}, {}, "T.FRB", 255, is_game_file("T.FRB")},
        {{"-pt", "u"}, {{"U.FRT", TEXT_PATCH}}, "", 0, ""},
        {{"-e", "u", "0", "5"}, {{"U.FRT", OLD_TEXT}}, "", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        run_setup setup;
        if (!r.link.empty())
            setup.prepare = [&r](const scratch& folder) {
                make_link("doom.exe", folder.path(r.link));
            };
        // The reference run has the same link but all its streams, so the closed descriptor is the
        // one difference.
        outcome plain = run_in_folder(r.before, r.args, setup);
        ASSERT_EQ(plain.result.status, r.status);
        if (r.status != 0) {
            ASSERT_EQ(plain.result.err, r.err);
        }
        for (int fd : {0, 1, 2}) {
            SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
            setup.in_child = [fd] { ::close(fd); };
            outcome run = run_in_folder(r.before, r.args, setup);
            EXPECT_EQ(run.result.status, r.status)
                << "signal " << run.result.signal;
            // Nothing can be collected from a closed stream, so its text is expected empty while
            // the other stream must match the plain run. Closed standard output therefore adds no
            // warning, unlike the failing kinds of lost_output.
            EXPECT_EQ(run.result.out, fd == 1 ? "" : plain.result.out);
            EXPECT_EQ(run.result.err, fd == 2 ? "" : plain.result.err);
            EXPECT_TRUE(same_tree(run.tree, plain.tree));
        }
    }
}

// Standard output that fails once the work is done: a full device, a
// descriptor open for reading only, a pipe whose reader has gone.
static std::vector<std::pair<std::string, run_setup>> lost_output()
{
    std::vector<std::pair<std::string, run_setup>> kinds(3);
    kinds[0].first = "full device";
    // This device opens for writing, but writes to it fail as if the disk were full.
    kinds[0].second.out_path = "/dev/full";
    kinds[1].first = "read-only descriptor";
    kinds[1].second.in_child = [] {
        // The copy that dup2 makes on 1 does not carry O_CLOEXEC, so it survives the start of the
        // program while the first descriptor is closed. Writes to 1 then fail because it was
        // opened for reading.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, 1) < 0)
            ::_exit(127);
    };
    kinds[2].first = "pipe without reader";
    kinds[2].second.in_child = [] {
        // Both ends close when the program starts, which leaves the copy of the writing end on 1
        // and no reader. A write then raises SIGPIPE, which would end a program that leaves it at
        // its default.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], 1) < 0)
            ::_exit(127);
    };
    return kinds;
}

// Once the files are written, a lost message must not turn success into failure: the status stays
// 0, a warning goes to standard error and the folder matches the plain run.
TEST(StandardOutput, LostAfterTheWorkIsAWarning)
{
    const std::pair<args_list, file_map> rows[] = {
        {{"-pt", "u"}, {{"U.FRT", TEXT_PATCH}}},
        {{"-rb", "t"}, {}},
        {{"-e", "t", "0", "5"}, {{"T.FRT", OLD_TEXT}}},
    };
    for (const auto& [args, before] : rows) {
        outcome plain = run_in_folder(before, args);
        ASSERT_EQ(plain.result.status, 0) << plain.result.err;
        for (const auto& [kind, setup] : lost_output()) {
            SCOPED_TRACE(args[0] + " with standard output a " + kind);
            outcome run = run_in_folder(before, args, setup);
            EXPECT_EQ(run.result.status, 0) << "signal " << run.result.signal;
            EXPECT_EQ(run.result.err,
                      "WARNING: Cannot write standard output!\n");
            EXPECT_TRUE(same_tree(run.tree, plain.tree));
        }
    }
    // Printing the usage screen is the whole of that run's work.
    for (const auto& [kind, setup] : lost_output()) {
        SCOPED_TRACE("usage screen to a " + kind);
        outcome run = run_in_folder({}, {}, setup);
        // Here the same loss is an error, not a warning, as no finished file is left to count as
        // success.
        EXPECT_EQ(run.result.status, 255) << "signal " << run.result.signal;
        EXPECT_EQ(run.result.err, "Error: Cannot write standard output!\n");
        EXPECT_TRUE(same_tree(run.tree, run_in_folder({}, {}).tree));
    }
}

TEST(FileSizeLimit, FailsTheRunAndKeepsEveryFile)
{
    SKIP_UNDER_WINE("SIGXFSZ ends Wine itself, which no Windows program "
                    "can ignore");
    const long long table = GAME_TABLE_OFFSET;
    const std::string restored = "Error: write_frame_table(): Cannot write "
                                 "doom.exe! Its frame table was restored as "
                                 "it was.\n";
    const std::string text = cannot_write("write_text_file", "T.FRT");
    struct row {
        args_list args;
        file_map before;
        std::vector<long long> limits;  // each below the end of a write
        std::string err;
    };
    const row rows[] = {
        {{"-pb", "t"},
         {{"T.FRB", bin_file(flipped_table())}},
         {table, table + GAME_TABLE_SIZE / 2},
         restored},
        {{"-pt", "t"},
         {{"T.FRT", TEXT_PATCH}},
         {table + GAME_TABLE_SIZE / 2},
         restored},
        {{"-rt", "t"}, {}, {200, 26000}, text},
        {{"-rt", "t"}, {{"T.FRT", OLD_TEXT}}, {200, 26000}, text},
        {{"-rb", "t"},
         {{"T.FRB", "old"}},
         {200, 7000},
         cannot_write("write_bin_file", "T.FRB")},
        // The old bytes are copied as the file is opened, the range after.
        {{"-e", "t", "0", "511"},
         {{"T.FRT", std::string(1000, 'x')}},
         {500},
         cannot_write("file_open", "T.FRT")},
        {{"-e", "t", "0", "511"},
         {{"T.FRT", std::string(1000, 'x')}},
         {5000},
         text},
    };
    for (const row& r : rows)
        for (long long limit : r.limits)
            for (auto action : {SIG_DFL, SIG_IGN}) {
                SCOPED_TRACE(r.args[0] + (r.before.empty() ? " new" : "") +
                             " limit " + std::to_string(limit) +
                             (action == SIG_IGN ? ", SIGXFSZ ignored" : ""));
                run_setup setup;
                setup.in_child = [limit, action] {
                    struct rlimit l {};
                    l.rlim_cur = l.rlim_max = static_cast<rlim_t>(limit);
                    if (::signal(SIGXFSZ, action) == SIG_ERR ||
                        ::setrlimit(RLIMIT_FSIZE, &l) != 0)
                        ::_exit(127);
                };
                outcome run = run_in_folder(r.before, r.args, setup);
                EXPECT_EQ(run.result.status, 255)
                    << "signal " << run.result.signal;
                EXPECT_EQ(run.result.out, "");
                EXPECT_EQ(run.result.err, r.err);
                EXPECT_TRUE(same_tree(run.tree, tree_before(r.before)));
            }
}

namespace {

struct limited_run {
    outcome run;
    bool started = true;  // false: the loader gave up before the program
};

}  // namespace

// Limits the address space in the child before the program starts, so the loader has to fit into
// it as well.
static limited_run run_in_address_space(const file_map& before,
                                        const args_list& args, long long bytes)
{
    run_setup setup;
    setup.in_child = [bytes] {
        struct rlimit l {};
        l.rlim_cur = l.rlim_max = static_cast<rlim_t>(bytes);
        if (::setrlimit(RLIMIT_AS, &l) != 0)
            ::_exit(127);
    };
    limited_run r{run_in_folder(before, args, setup)};
    // The program itself never ends with 127; the loader and execv do.
    r.started = r.run.result.status != 127;
    return r;
}

// The smallest limit, in pages, at which the run does what it does
// without one.
static long long least_address_space(const file_map& before,
                                     const args_list& args,
                                     const run_result& plain)
{
    // Bisection: low is taken to fail and high to work, and neither end is run. The first middle
    // is (256 + 262144) / 2 = 131200 pages, and about 18 runs bring the two next to each other.
    long long low = 256;          // 1 MiB: too little to load the program
    long long high = 256 * 1024;  // 1 GiB: plenty
    while (high - low > 1) {
        long long mid = (low + high) / 2;
        run_result r =
            run_in_address_space(before, args, mid * 4096).run.result;
        // Standard output is not compared; the status and the error text decide whether the limit
        // was enough.
        bool same = r.status == plain.status && r.err == plain.err;
        (same ? high : low) = mid;
    }
    return high;
}

TEST(AddressSpaceLimit, EndsWithAStatusAndWholeFiles)
{
    SKIP_IF_LAUNCHED("an address space limit holds the launcher (Wine, Node), "
                     "not the program");
#ifdef QUILLORN_SANITIZE
    GTEST_SKIP() << "the sanitizers reserve more address space than any "
                    "limit worth testing";
#endif
    const std::pair<args_list, file_map> rows[] = {
        {{"-pb", "t"}, {{"T.FRB", "abc"}}},
        {{"-pt", "t"}, {{"T.FRT", "not a patch"}}},
        {{"-e", "t", "0", "600"}, {{"T.FRT", OLD_TEXT}}},
        {{"-rt", "no/t"}, {}},
        {{"-rt", "t"}, {{"T.FRT", OLD_TEXT}}},
    };
    for (const auto& [args, before] : rows) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        outcome plain = run_in_folder(before, args);
        long long least = least_address_space(before, args, plain.result);
        // Below the least limit, down to where the program cannot load.
        std::string bad;
        for (long long pages = least - 1; pages > least - 64; --pages) {
            limited_run r = run_in_address_space(before, args, pages * 4096);
            if (!r.started)
                break;
            const run_result& result = r.run.result;
            if ((result.status != 0 && result.status != 255) ||
                !old_or_new(r.run.tree, tree_before(before), plain.tree))
                bad.append("\n")
                    .append(std::to_string(pages * 4))
                    .append(" KiB: status ")
                    .append(std::to_string(result.status))
                    .append(", signal ")
                    .append(std::to_string(result.signal))
                    .append(", ")
                    .append(result.err);
        }
        EXPECT_EQ(bad, "") << "the limit that works: " << least * 4 << " KiB";
    }
}

// Opening a FIFO for reading normally blocks until a writer comes, and none comes here. The run
// must instead report that it cannot open the file.
TEST(Fifo, NeverHoldsUpTheRun)
{
    SKIP_UNDER_NODE("Node opens a FIFO only once its writer has come");
    struct row {
        args_list args;
        file_map before;
        std::string fifo;
        std::string err;
    };
    const row rows[] = {
        {{"-rt", "t"}, {}, "doom.exe", cannot_open("doom.exe")},
        {{"-pb", "t"},
         {{"T.FRB", bin_file(flipped_table())}},
         "doom.exe",
         cannot_open("doom.exe")},
        {{"-pb", "t"}, {}, "T.FRB", cannot_open("T.FRB")},
        {{"-cb", "t", "u"}, {}, "T.FRB", cannot_open("T.FRB")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " with " + r.fifo + " a FIFO");
        run_setup setup;
        setup.prepare = [&r](const scratch& folder) {
            ::unlink(folder.path(r.fifo).c_str());
            // The unlink before this may find nothing, as in the rows without a T.FRB, so its
            // result is ignored; mkfifo itself would fail on a name still in use.
            if (::mkfifo(folder.path(r.fifo).c_str(), 0600) != 0)
                throw std::runtime_error("mkfifo failed");
        };
        // A pending alarm survives the start of the program, so a run that blocks is ended by
        // SIGALRM after five seconds and fails the status check instead of hanging the test.
        setup.in_child = [] { ::alarm(5); };
        outcome run = run_in_folder(r.before, r.args, setup);
        EXPECT_EQ(run.result.status, 255) << "signal " << run.result.signal;
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, r.err);
        file_map expected = tree_before(r.before);
        expected.erase(r.fifo);
        // The tree lists a FIFO under its name with a bar added and no bytes, so the plain entry
        // is taken out and this one put in.
        expected[r.fifo + "|"] = "";
        EXPECT_TRUE(same_tree(run.tree, expected));
    }
}

// The controlling terminal of the process `pid`, as /proc shows it: 0 for
// none.
static long terminal_of(int pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, terminal = -1;
    fields >> state >> parent >> group >> session >> terminal;
    return terminal;
}

// A text patch file that is a terminal is read as it is typed: the run
// waits for each line, and the end-of-file character at the start of a
// line ends the file. Typed after a line's last value, before its line
// break, it only hands over that line; a second one ends the file, whose
// last line then has no line break, as a file's may. The terminal never
// becomes the run's own, even where the run leads a session that has none,
// so what is typed there sends it no signal.
TEST(Terminal, PatchIsReadAsItIsTyped)
{
    SKIP_UNDER_WINE("a pseudo-terminal is POSIX's");
    SKIP_UNDER_NODE("Node reads a terminal without waiting, and the read "
                    "fails");
    const std::string done = game_with_table(
        table_with(fixture_table(), {{4, {1, 2, 3, 4, 5, 6, 7}}}));
    struct row {
        const char* what;
        std::string typed;  // "^D" stands for the end-of-file character
        int status;
        std::string out;
        std::string err;
        std::string game;
    };
    const row rows[] = {
        {"a whole line, then the end", ".FORVERISON 1.2\r$4\r1 2 3 4 5 6 7\r^D",
         0, patched("T.FRT"), "", done},
        {"the end after the values", ".FORVERISON 1.2\r$4\r1 2 3 4 5 6 7^D^D",
         0, patched("T.FRT"), "", done},
        {"the end before the last values", ".FORVERISON 1.2\r$4\r1 2 3 4\r^D",
         255, "", too_short(4), fixture_game_file()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            GTEST_SKIP() << "no pseudo-terminal here";
        struct termios modes {};
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        ASSERT_EQ(::tcgetattr(master, &modes), 0);
        const std::string terminal = ::ptsname(master);
        std::string typed = r.typed;
        for (auto at = typed.find("^D"); at != std::string::npos;
             at = typed.find("^D"))
            typed.replace(at, 2, 1, static_cast<char>(modes.c_cc[VEOF]));
        scratch folder;
        fill(folder, {});
        make_link(terminal, folder.path("T.FRT"));
        run_setup setup;
        setup.in_child = [] {
            ::setsid();
            ::alarm(10);
        };
        background_run run;
        start_quillorn(run, folder, {"-pt", "t"}, setup);
        EXPECT_TRUE(wait_until_open(run.pid, terminal));
        EXPECT_EQ(terminal_of(run.pid), 0) << "the run took the terminal";
        // Line by line, as typed, the end of the file last.
        std::size_t last = typed.size() - 1;
        for (std::size_t from = 0; from < last;) {
            std::size_t line = std::min(typed.find('\r', from), last - 1) + 1;
            std::string part = typed.substr(from, line - from);
            EXPECT_EQ(::write(master, part.data(), part.size()),
                      static_cast<ssize_t>(part.size()));
            from = line;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(has_ended(run.pid)) << "ended before the end";
        }
        EXPECT_EQ(::write(master, typed.data() + last, 1), 1);
        run_result result = finish(run);
        ::close(master);
        EXPECT_EQ(result.status, r.status) << "signal " << result.signal;
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, r.err);
        EXPECT_TRUE(folder.read("doom.exe") == r.game);
    }
}

// Microseconds from start to end of an undisturbed run, the longest of a few.
static long run_time_us(const file_map& before, const args_list& args)
{
    long longest = 0;
    for (int i = 0; i < 5; ++i) {
        scratch folder;
        fill(folder, before);
        // The folder is filled before the clock starts, so that work does not count.
        auto start = std::chrono::steady_clock::now();
        run_quillorn(folder, args);
        auto took = std::chrono::steady_clock::now() - start;
        longest = std::max<long>(
            longest, std::chrono::duration_cast<std::chrono::microseconds>(took)
                         .count());
    }
    return longest;
}

namespace {

struct signalled_command {
    const char* name;
    args_list args;
    file_map before;
};

// GoogleTest finds this by the argument's namespace and prints the short name instead of the
// contents of the struct.
void PrintTo(const signalled_command& c, std::ostream* os)
{
    *os << c.name;
}

class Signal : public testing::TestWithParam<signalled_command> {};

}  // namespace

// Sends a signal at a random moment of a run. A run that still succeeds must have done all its
// work; one that is stopped must have died of that signal and left no half-written or extra file.
TEST_P(Signal, LeavesEachFileOldOrNew)
{
    SKIP_UNDER_WINE("POSIX signals; Windows has console events instead");
    SKIP_UNDER_NODE("a program built with Emscripten has no signal handler, "
                    "so a signal leaves its temporary file behind");
    const auto& [name, args, before] = GetParam();
    // The seed fixes the random numbers but not the delays, as their upper bound is measured anew;
    // the trace therefore gives the delay as well.
    const unsigned seed = 20240611;
    std::mt19937 random(seed);
    run_setup setup;
    // A core file would be one more file in the folder. 1, not 0, holds
    // back a core piped to a handler too.
    setup.in_child = [] {
        struct rlimit one {};
        one.rlim_cur = one.rlim_max = 1;
        ::setrlimit(RLIMIT_CORE, &one);
    };
    outcome plain = run_in_folder(before, args);
    ASSERT_EQ(plain.result.status, 0) << plain.result.err;
    // From the very start to the longest time measured, so the signal may come before the program
    // has set itself up or after it has ended.
    std::uniform_int_distribution<long> delay(0, run_time_us(before, args));
    // Eight signals, 20 runs each: 160 runs for each command.
    for (int sig :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGPWR})
        for (int i = 0; i < 20; ++i) {
            long us = delay(random);
            SCOPED_TRACE(std::string(name) + " sent signal " +
                         std::to_string(sig) + " after " + std::to_string(us) +
                         " us (seed " + std::to_string(seed) + ", run " +
                         std::to_string(i) + ")");
            scratch folder;
            fill(folder, before);
            background_run bg;
            start_quillorn(bg, folder, args, setup);
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            ::kill(bg.pid, sig);
            run_result r = finish(bg);
            file_map tree = folder_tree(folder.dir);
            // The signal came too late to matter, so the output and the folder must be those of
            // the plain run.
            if (r.status == 0) {
                EXPECT_EQ(r.out, plain.result.out);
                EXPECT_TRUE(same_tree(tree, plain.tree));
            } else {
                // The run has to end by the signal itself, so that whoever started it sees the
                // true cause, and not by an exit status of its own.
                EXPECT_EQ(r.signal, sig) << "status " << r.status << "\n"
                                         << r.err;
                EXPECT_TRUE(old_or_new(tree, tree_before(before), plain.tree));
            }
        }
}

INSTANTIATE_TEST_SUITE_P(
    AtRandomMoments, Signal,
    testing::Values(
        signalled_command{"rt", {"-rt", "t"}, {{"T.FRT", OLD_TEXT}}},
        signalled_command{"e", {"-e", "t", "0", "511"}, {{"T.FRT", OLD_TEXT}}},
        signalled_command{
            "pb", {"-pb", "t"}, {{"T.FRB", bin_file(flipped_table())}}}),
    [](const testing::TestParamInfo<signalled_command>& info) {
        return std::string(info.param.name);
    });

#ifdef FAULT_INJECT_LIB
namespace {

// A write held up at a known moment: the `at`th call of `call` waits a
// second before it runs.
struct held_write {
    const char* what;
    args_list args;
    file_map before;
    bool linked;  // T.FRT gets a second name, L, so it is written in place
    // The file written in place, whose journal a SIGKILL leaves; none for
    // one replaced.
    const char* in_place;
    const char* call;
    int at;
};

}  // namespace

static void second_name(const scratch& folder)
{
    if (::link(folder.path("T.FRT").c_str(), folder.path("L").c_str()) != 0)
        throw std::runtime_error("cannot link T.FRT");
}

static const held_write HELD_WRITES[] = {
    // The first flush is that of the new file, before it takes the name.
    {"-rt, replaced",
     {"-rt", "t"},
     {{"T.FRT", OLD_TEXT}},
     false,
     nullptr,
     "fsync",
     1},
    // The journal and its folder are flushed first, then the file, its new
    // bytes written.
    {"-e, in place",
     {"-e", "t", "0", "511"},
     {{"T.FRT", OLD_TEXT}},
     true,
     "T.FRT",
     "fsync",
     3},
    {"-pt, the game file",
     {"-pt", "t"},
     {{"T.FRT", TEXT_PATCH}},
     false,
     "doom.exe",
     "fsync",
     3},
};

// The folder of a held write before the run.
static file_map held_before(const held_write& w)
{
    scratch folder;
    fill(folder, w.before);
    if (w.linked)
        second_name(folder);
    return folder_tree(folder.dir);
}

// The same write, not held up.
static outcome held_plain(const held_write& w)
{
    run_setup setup;
    if (w.linked)
        setup.prepare = second_name;
    return run_in_folder(w.before, w.args, setup);
}

// Runs `w` in `folder`, filled as it says, after `first` in the child, and
// sends `signals` while it is held up; `held` tells whether it was.
static run_result run_held(const scratch& folder, const held_write& w,
                           const std::function<void()>& first,
                           const std::vector<int>& signals, bool& held)
{
    fill(folder, w.before);
    if (w.linked)
        second_name(folder);
    scratch side;
    const std::string note = side.path("held");
    run_setup setup;
    setup.in_child = [&w, &first, note] {
        first();
        if (::setenv("LD_PRELOAD", FAULT_INJECT_LIB, 1) != 0 ||
            ::setenv("QUILLORN_FAULT_CALL", w.call, 1) != 0 ||
            ::setenv("QUILLORN_FAULT_AT", std::to_string(w.at).c_str(), 1) !=
                0 ||
            ::setenv("QUILLORN_FAULT_DELAY", "1000", 1) != 0 ||
            ::setenv("QUILLORN_FAULT_DELAY_NOTE", note.c_str(), 1) != 0)
            ::_exit(98);
    };
    background_run run;
    start_quillorn(run, folder, w.args, setup);
    held = false;
    for (int tries = 0; tries < 500 && !held; ++tries) {
        held = side.exists("held");
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (held)
        for (int sig : signals)
            ::kill(run.pid, sig);
    return finish(run);
}

// A signal that the caller set to be ignored, as nohup does, stays ignored:
// sent while a file is written, it changes nothing of the run.
TEST(HeldWrite, IgnoredSignalsStayIgnored)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    const std::vector<int> ignored = {SIGINT, SIGTERM, SIGHUP, SIGRTMIN};
    for (const held_write& w : HELD_WRITES) {
        SCOPED_TRACE(w.what);
        outcome plain = held_plain(w);
        ASSERT_EQ(plain.result.status, 0) << plain.result.err;
        scratch folder;
        bool held = false;
        run_result r = run_held(
            folder, w,
            [&ignored] {
                for (int sig : ignored)
                    ::signal(sig, SIG_IGN);
            },
            ignored, held);
        ASSERT_TRUE(held) << "the run was never held up";
        EXPECT_EQ(r.status, 0) << "signal " << r.signal;
        EXPECT_EQ(r.out, plain.result.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), plain.tree));
    }
}

// A signal that ends a run, the real-time ones too, ends it at once while
// its new file is made beside the old one, which keeps its bytes and its
// name. Writing in place, it waits until the write is done and flushed, so
// the file holds its new bytes, and then ends the run before it tells of
// success. SIGKILL cannot wait: the next run puts the old bytes back from
// the journal.
TEST(HeldWrite, SignalEndsTheRunWithWholeFiles)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    for (const held_write& w : HELD_WRITES)
        for (int sig : {SIGTERM, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX, SIGKILL}) {
            bool replaced = w.in_place == nullptr;
            if (replaced && sig == SIGKILL)
                continue;  // its temporary file stays, for the next run
            SCOPED_TRACE(std::string(w.what) + ", signal " +
                         std::to_string(sig));
            const file_map old = held_before(w);
            const file_map now = held_plain(w).tree;
            scratch folder;
            bool held = false;
            run_result r = run_held(
                folder, w, [] {}, {sig}, held);
            ASSERT_TRUE(held) << "the run was never held up";
            EXPECT_EQ(r.signal, sig) << "status " << r.status;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            if (sig != SIGKILL) {
                EXPECT_TRUE(
                    same_tree(folder_tree(folder.dir), replaced ? old : now));
                continue;
            }
            // The next run that opens the file puts it back.
            bool game = std::string(w.in_place) == "doom.exe";
            run_result next = run_quillorn(
                folder, game ? args_list{} : args_list{"-ct", "t", "u"});
            (void)::unlink(folder.path("U.FRB").c_str());
            const std::string undone = "WARNING: A run cut short was undone: " +
                                       std::string(w.in_place) +
                                       " has its old bytes back\n";
            EXPECT_EQ(next.status == 0, game);
            EXPECT_EQ(next.err.substr(0, undone.size()), undone);
            EXPECT_TRUE(same_tree(folder_tree(folder.dir), old));
        }
}

// A signal that comes while the game file's table is written, and the
// write then fails, ends the run too, once what began is undone: the old
// table is back, or was never touched, and the journal is gone.
TEST(HeldWrite, SignalEndsARunWhoseWriteFailedOnceItIsUndone)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    struct row {
        const char* what;
        const char* call;  // held up at its first call
        std::function<void()> failure;
    };
    const row rows[] = {
        // The journal's own flush comes before the table's write, which
        // stops part way: the file may grow no further than inside it.
        {"the table's write", "fsync",
         [] {
             const rlim_t most = GAME_TABLE_OFFSET + 10000;
             const struct rlimit limit = {most, most};
             (void)std::signal(SIGXFSZ, SIG_IGN);
             if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                 ::_exit(98);
         }},
        // The journal is written, then given the game file's owner and
        // mode, which fails.
        {"the journal's begin", "pwrite",
         [] {
             if (::setenv("QUILLORN_FAULT_ALWAYS", "fchmod:5", 1) != 0)
                 ::_exit(98);
         }},
    };
    for (const row& f : rows) {
        SCOPED_TRACE(f.what);
        const held_write w = {.what = "-pt",
                              .args = {"-pt", "t"},
                              .before = {{"T.FRT", TEXT_PATCH}},
                              .linked = false,
                              .in_place = "doom.exe",
                              .call = f.call,
                              .at = 1};
        const file_map old = held_before(w);
        scratch folder;
        bool held = false;
        run_result r = run_held(folder, w, f.failure, {SIGTERM}, held);
        ASSERT_TRUE(held) << "the run was never held up";
        EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), old));
    }
}

// A write in place that fails part way puts back every byte of the old
// file, the first one too, which differs from the first one written: a
// put-back that skipped or shifted a byte would show. The write of the new
// bytes fails after half of them, or reports half and then fails.
TEST(WriteInPlace, FailedWritePutsBackEveryByte)
{
    SKIP_IF_LAUNCHED("the fault library fails the C library calls of a Linux "
                     "program only");
    const std::string restored = "Error: write_frame_table(): Cannot write "
                                 "doom.exe! Its frame table was restored as "
                                 "it was.\n";
    const std::string text = "write_text_file";
    std::string longer = "Z";
    while (longer.size() < 60000)
        longer += "a longer file than the new one\r\n";
    struct row {
        const char* what;
        args_list args;
        file_map before;
        std::string linked;  // given a second name, so it is written in place
        int at;              // the pwrite of the new bytes that fails
        std::size_t from;    // where they begin
        std::string err;
    };
    const row rows[] = {
        {"-rt",
         {"-rt", "t"},
         {{"T.FRT", "Kept\r\n"}},
         "T.FRT",
         2,
         0,
         cannot_write(text, "T.FRT")},
        {"-rt over a longer file",
         {"-rt", "t"},
         {{"T.FRT", longer}},
         "T.FRT",
         2,
         0,
         cannot_write(text, "T.FRT")},
        {"-cb",
         {"-cb", "b", "t"},
         {{"T.FRT", "Kept\r\n"}, {"B.FRB", bin_file(flipped_table())}},
         "T.FRT",
         2,
         0,
         cannot_write(text, "T.FRT")},
        {"-rb",
         {"-rb", "t"},
         {{"T.FRB", "old"}},
         "T.FRB",
         2,
         0,
         cannot_write("write_bin_file", "T.FRB")},
        // A line break goes first, in a write of its own.
        {"-e onto a letter",
         {"-e", "t", "0", "511"},
         {{"T.FRT", "x"}},
         "T.FRT",
         3,
         1,
         cannot_write(text, "T.FRT")},
        {"-e over 0x1A bytes",
         {"-e", "t", "0", "511"},
         {{"T.FRT", "Kept\r\n\x1a\x1a\x1a"}},
         "T.FRT",
         2,
         6,
         cannot_write(text, "T.FRT")},
        {"-pb",
         {"-pb", "t"},
         {{"T.FRB", bin_file(flipped_table())}},
         "",
         2,
         GAME_TABLE_OFFSET,
         restored},
        {"-pt, entry 0",
         {"-pt", "t"},
         {{"T.FRT", crlf(TEXT_HEADER + "$0\n255 1 2 3 4 5 6\n")}},
         "",
         2,
         GAME_TABLE_OFFSET,
         restored},
    };
    for (const row& r : rows)
        for (bool short_write : {false, true}) {
            SCOPED_TRACE(std::string(r.what) +
                         (short_write ? ", half reported" : ", half written"));
            run_setup setup;
            if (!r.linked.empty())
                setup.prepare = [&r](const scratch& folder) {
                    ASSERT_EQ(::link(folder.path(r.linked).c_str(),
                                     folder.path("L").c_str()),
                              0);
                };
            outcome plain = run_in_folder(r.before, r.args, setup);
            ASSERT_EQ(plain.result.status, 0) << plain.result.err;
            scratch folder;
            fill(folder, r.before);
            if (setup.prepare)
                setup.prepare(folder);
            const file_map old = folder_tree(folder.dir);
            const std::string written =
                r.linked.empty() ? "doom.exe" : r.linked;
            const std::string& was = old.at(written);
            ASSERT_TRUE(r.from >= was.size() ||
                        was[r.from] != plain.tree.at(written)[r.from]);
            setup.in_child = [&r, short_write] {
                if (::setenv("LD_PRELOAD", FAULT_INJECT_LIB, 1) != 0 ||
                    ::setenv("QUILLORN_FAULT_CALL", "pwrite", 1) != 0 ||
                    ::setenv("QUILLORN_FAULT_AT", std::to_string(r.at).c_str(),
                             1) != 0 ||
                    ::setenv("QUILLORN_FAULT_ERRNO",
                             std::to_string(ENOSPC).c_str(), 1) != 0 ||
                    (short_write &&
                     ::setenv("QUILLORN_FAULT_SHORT", "1", 1) != 0))
                    ::_exit(98);
            };
            run_result run = run_quillorn(folder, r.args, setup);
            EXPECT_EQ(run.status, 255) << "signal " << run.signal;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, r.err);
            EXPECT_TRUE(same_tree(folder_tree(folder.dir), old));
            // Nothing is left for the next run to put back.
            run_result next = run_quillorn(folder, {});
            EXPECT_EQ(next.err, "");
            EXPECT_TRUE(same_tree(folder_tree(folder.dir), old));
        }
}
#endif

// Two patch runs in two folders, each patching its game file from a link to
// the other's: each reads its patch before it locks its own game file, so
// neither waits for the other, however they meet.
TEST(SharedFile, CrossedPatchesNeverWaitForEachOther)
{
    SKIP_IF_LAUNCHED("POSIX symbolic links and locks");
    scratch a;
    scratch b;
    fill(a, {});
    fill(b, {});
    // Each run reads the other folder's game file as its text patch, finds no header and stops
    // with an error, so neither game file changes.
    make_link(b.path("doom.exe"), a.path("T.FRT"));
    make_link(a.path("doom.exe"), b.path("T.FRT"));
    run_setup setup;
    // If the two did wait for each other, the alarm would end them, and the check for signal 0
    // would report it.
    setup.in_child = [] { ::alarm(5); };
    // Stops at the first failing round, as a deadlock costs five seconds each time.
    for (int round = 0; round < 100 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        background_run in_a;
        background_run in_b;
        // Both are started before either is waited for, so that they overlap.
        start_quillorn(in_a, a, {"-pt", "t"}, setup);
        start_quillorn(in_b, b, {"-pt", "t"}, setup);
        for (background_run* run : {&in_a, &in_b}) {
            run_result r = finish(*run);
            EXPECT_EQ(r.signal, 0) << r.err;
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, no_header("T.FRT"));
        }
    }
    // Compared inside EXPECT_TRUE so that a failure does not print two whole game files.
    EXPECT_TRUE(a.read("doom.exe") == fixture_game_file());
    EXPECT_TRUE(b.read("doom.exe") == fixture_game_file());
}

// A run that waits for the lock of its target and then, as another run's
// file took the name meanwhile, for that file's: it says once that it
// waits, and then does its work.
TEST(SharedFile, WaitingTwiceIsSaidOnce)
{
    SKIP_IF_LAUNCHED("/proc shows the Linux program's files");
    const std::string text = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}, {"NEW", OLD_TEXT}});
    held_lock first(folder.path("T.FRT"));
    held_lock second(folder.path("NEW"));
    run_setup setup;
    setup.in_child = [] { ::alarm(20); };
    background_run run;
    start_quillorn(run, folder, {"-rt", "t"}, setup);
    // Each wait long enough to be told: the run waits in the kernel only
    // once it has found the lock taken for a while.
    ASSERT_TRUE(wait_until_blocked(run.pid, folder.path("T.FRT")));
    ASSERT_EQ(
        ::rename(folder.path("NEW").c_str(), folder.path("T.FRT").c_str()), 0);
    first.release();
    ASSERT_TRUE(wait_until_blocked(run.pid, folder.path("T.FRT")));
    second.release();
    run_result r = finish(run);
    EXPECT_EQ(r.status, 0) << "signal " << r.signal;
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err, "WARNING: Waiting for another run to finish with T.FRT\n");
    EXPECT_TRUE(
        same_tree(folder_tree(folder.dir),
                  {{"doom.exe", fixture_game_file()}, {"T.FRT", text}}));
}
