// What a run promises under events from outside it: closed or unwritable
// standard streams, limits on file size and address space, signals and
// FIFOs. Each run is held up against an undisturbed run of the same command.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/tables.h"
#include "e2e.h"
#include "e2e_safety.h"
#include "game_fixture.h"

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
    kinds[0].second.out_path = "/dev/full";
    kinds[1].first = "read-only descriptor";
    kinds[1].second.in_child = [] {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, 1) < 0)
            ::_exit(127);
    };
    kinds[2].first = "pipe without reader";
    kinds[2].second.in_child = [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], 1) < 0)
            ::_exit(127);
    };
    return kinds;
}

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
        EXPECT_EQ(run.result.status, 255) << "signal " << run.result.signal;
        EXPECT_EQ(run.result.err, "Error: Cannot write standard output!\n");
        EXPECT_TRUE(same_tree(run.tree, run_in_folder({}, {}).tree));
    }
}

TEST(FileSizeLimit, FailsTheRunAndKeepsEveryFile)
{
    SKIP_UNDER_WINE("SIGXFSZ ends Wine itself, which no Windows program "
                    "can ignore");
    const long long table = FRAME_TABLE_OFFSET;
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
         {table, table + FRAME_TABLE_BYTES / 2},
         restored},
        {{"-pt", "t"},
         {{"T.FRT", TEXT_PATCH}},
         {table + FRAME_TABLE_BYTES / 2},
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
    long long low = 256;          // 1 MiB: too little to load the program
    long long high = 256 * 1024;  // 1 GiB: plenty
    while (high - low > 1) {
        long long mid = (low + high) / 2;
        run_result r =
            run_in_address_space(before, args, mid * 4096).run.result;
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
                bad += "\n" + std::to_string(pages * 4) + " KiB: status " +
                       std::to_string(result.status) + ", signal " +
                       std::to_string(result.signal) + ", " + result.err;
        }
        EXPECT_EQ(bad, "") << "the limit that works: " << least * 4 << " KiB";
    }
}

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
            if (::mkfifo(folder.path(r.fifo).c_str(), 0600) != 0)
                throw std::runtime_error("mkfifo failed");
        };
        setup.in_child = [] { ::alarm(5); };
        outcome run = run_in_folder(r.before, r.args, setup);
        EXPECT_EQ(run.result.status, 255) << "signal " << run.result.signal;
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, r.err);
        file_map expected = tree_before(r.before);
        expected.erase(r.fifo);
        expected[r.fifo + "|"] = "";
        EXPECT_TRUE(same_tree(run.tree, expected));
    }
}

// Microseconds from start to end of an undisturbed run, the longest of a few.
static long run_time_us(const file_map& before, const args_list& args)
{
    long longest = 0;
    for (int i = 0; i < 5; ++i) {
        scratch folder;
        fill(folder, before);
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

void PrintTo(const signalled_command& c, std::ostream* os)
{
    *os << c.name;
}

class Signal : public testing::TestWithParam<signalled_command> {};

}  // namespace

TEST_P(Signal, LeavesEachFileOldOrNew)
{
    SKIP_UNDER_WINE("POSIX signals; Windows has console events instead");
    SKIP_UNDER_NODE("a program built with Emscripten has no signal handler, "
                    "so a signal leaves its temporary file behind");
    const auto& [name, args, before] = GetParam();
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
    std::uniform_int_distribution<long> delay(0, run_time_us(before, args));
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
            if (r.status == 0) {
                EXPECT_EQ(r.out, plain.result.out);
                EXPECT_TRUE(same_tree(tree, plain.tree));
            } else {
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
    make_link(b.path("doom.exe"), a.path("T.FRT"));
    make_link(a.path("doom.exe"), b.path("T.FRT"));
    run_setup setup;
    setup.in_child = [] { ::alarm(5); };
    for (int round = 0; round < 100 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        background_run in_a;
        background_run in_b;
        start_quillorn(in_a, a, {"-pt", "t"}, setup);
        start_quillorn(in_b, b, {"-pt", "t"}, setup);
        for (background_run* run : {&in_a, &in_b}) {
            run_result r = finish(*run);
            EXPECT_EQ(r.signal, 0) << r.err;
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, no_header("T.FRT"));
        }
    }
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
