// What the console gets when it cannot take it all: a terminal that hung
// up, a message longer than any buffer of the program, and too little
// memory to start.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"

// A terminal whose other end is gone fails every write with EIO, and the
// C library sends it each line as the line ends, so the final flush finds
// nothing left to fail: only the stream's error flag tells.
TEST(Console, TerminalThatHungUp)
{
    SKIP_IF_LAUNCHED("the launcher, not the program, writes the terminal");
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    ::close(master);
    run_setup hung_up;
    hung_up.in_child = [tty] {
        if (::dup2(tty, 1) < 0)
            ::_exit(127);
    };
    const e2e_case rows[] = {
        {"usage screen",
         {},
         {},
         255,
         "",
         "Error: Cannot write standard output!\n",
         {}},
        {"completion message: the work stays done",
         {"-rb", "t"},
         {},
         0,
         "",
         "WARNING: Cannot write standard output!\n",
         {{"T.FRB", bin_file(fixture_table())}}},
    };
    for (const e2e_case& row : rows)
        check_case(row, hung_up);
    ::close(tty);
}

// A message is held until what the run undoes has been told; one too long
// for that buffer still goes out whole. Only an operand makes one so long.
TEST(Console, MessagesLongerThanAnyBuffer)
{
    constexpr std::size_t HELD = 16384;  // the buffer a message is held in
    const std::string head = "Error: set_ext(): ";
    const std::string too_long = " is too long\n";
    auto name_for = [&](std::size_t message) {
        return std::string(message - head.size() - too_long.size(), 'N');
    };
    struct row {
        const char* what;
        std::string operand;
        std::string err;
    };
    const std::string fits = name_for(HELD - 1);
    const std::string over = name_for(HELD);
    const std::string ext = "." + std::string(20000, 'X');
    const row rows[] = {
        {"fills the buffer", fits, head + fits + too_long},
        {"one byte more", over, head + over + too_long},
        {"an extension", "t" + ext, head + ext + " is not a valid extension\n"},
    };
    for (const row& r : rows)
        check_case({r.what, {"-rb", r.operand}, {}, 255, "", r.err, {}});
}

static run_result run_with_address_space(const scratch& folder,
                                         const std::vector<std::string>& args,
                                         long long pages)
{
    run_setup setup;
    setup.in_child = [pages] {
        struct rlimit l {};
        l.rlim_cur = l.rlim_max = static_cast<rlim_t>(pages * 4096);
        if (::setrlimit(RLIMIT_AS, &l) != 0)
            ::_exit(127);
    };
    return run_quillorn(folder, args, setup);
}

// Under the least address space that lets a run do its work, the run that
// gets one page less cannot take the heap it keeps for ending early, and
// says so before it touches anything.
TEST(Console, TooLittleMemoryToStart)
{
    SKIP_IF_LAUNCHED("an address space limit holds the launcher, not the "
                     "program");
#ifdef QUILLORN_SANITIZE
    GTEST_SKIP() << "the sanitizers reserve more address space than any "
                    "limit worth testing";
#endif
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    const std::vector<std::string> args = {"-rb", "t"};
    long long low = 256;          // 1 MiB: too little to load the program
    long long high = 256 * 1024;  // 1 GiB: plenty
    while (high - low > 1) {
        long long mid = (low + high) / 2;
        run_result r = run_with_address_space(folder, args, mid);
        ::unlink(folder.path("T.FRB").c_str());
        (r.status == 0 && r.err.empty() ? high : low) = mid;
    }
    run_result r = run_with_address_space(folder, args, high - 1);
    EXPECT_EQ(r.status, 255) << "with " << (high - 1) * 4 << " KiB";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Not enough memory!\n");
    EXPECT_FALSE(folder.exists("T.FRB"));
}
