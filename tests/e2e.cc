/*
 * Runs the built program in throwaway folders and compares exit status, console text and files
 * with what a test row expects. A run forks, the child sets up its streams, folder and limits and
 * then executes the program, and the parent collects status and output through finish(). Two small
 * pollers read /proc so that a test can act once a background run has opened a file or waits for a
 * lock. check_case() ties these together for table-driven tests, and the functions at the end
 * build the game files and tables such rows use.
 */
#include "e2e.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <memory>
#include <sstream>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "game_fixture.h"
#include "game_layout.h"

namespace fs = std::filesystem;

scratch::scratch()
{
    // mkdtemp() writes the chosen name over the six X's, so the pattern has to be a string of our
    // own that can be changed.
    std::string pattern = (fs::temp_directory_path() / "quillorn-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

scratch::~scratch()
{
    // The error_code forms keep a failed clean-up from throwing out of a destructor.
    std::error_code ec;
    // A test may have taken rights away from the folder itself; without write and search
    // permission its contents could not be removed.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

std::string scratch::path(const std::string& name) const
{
    return dir + "/" + name;
}

void scratch::write(const std::string& name, const std::string& bytes) const
{
    // A name may hold folders: "sub/a.txt" creates "sub" first.
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing here brings out a write error that the stream's destructor would swallow. A failed
    // open is caught too, since the stream then stays in its failed state.
    if (!out.flush())
        throw std::runtime_error("cannot write " + name);
}

std::string scratch::read(const std::string& name) const
{
    return read_file(path(name));
}

bool scratch::exists(const std::string& name) const
{
    // lstat() looks at the link itself, so a symbolic link counts as existing even when its target
    // does not.
    struct stat st {};
    return ::lstat(path(name).c_str(), &st) == 0;
}

std::string journal_name(const std::string& path)
{
    // The name comes from the file's device and inode, not its path, so two links to one file give
    // the same journal name. Device 0x801 and inode 0x2a give 0000000000000801 and
    // 000000000000002a. The file must exist, or the result is empty.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    // The longest result is 18 + 16 + 1 + 16 = 51 characters and the NUL.
    char name[64];
    (void)std::snprintf(name, sizeof name, ".quillorn-journal-%016llx-%016llx",
                        static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino));
    return name;
}

bool is_journal_name(const std::string& name)
{
    // The prefix must start the name or follow a slash, so a journal in a subfolder matches but
    // "x.quillorn-journal-" does not.
    return name.rfind(".quillorn-journal-", 0) == 0 ||
           name.find("/.quillorn-journal-") != std::string::npos;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file; callers
    // that care must ask exists() first. Reading to the end, not by size, also suits /proc files,
    // which report a size of 0.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

file_map scratch::files() const
{
    file_map all;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // is_regular_file() follows links, so links are sorted out first. Folders, links and pipes
        // are left out of the map; folder_tree() is the one that records them.
        if (entry.is_symlink() || !entry.is_regular_file())
            continue;
        std::string name = entry.path().lexically_relative(dir);
        all[name] = read(name);
    }
    return all;
}

// Adds what is below `dir` to `all`, named relative to `root`. A suffix tells the kinds apart: "@"
// for a link, with its target as the value, "/" for a folder, "|" for anything else that is not a
// regular file.
static void add_tree(const fs::path& root, const fs::path& dir, file_map& all)
{
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().lexically_relative(root);
        // Links are tested before folders because is_directory() follows them: a link to a parent
        // folder would otherwise recurse without end.
        if (entry.is_symlink()) {
            all[name + "@"] = fs::read_symlink(entry.path());
        } else if (entry.is_directory()) {
            all[name + "/"] = "";
            add_tree(root, entry.path(), all);
        } else if (entry.is_regular_file()) {
            all[name] = read_file(entry.path());
        } else {
            // Such an entry is recorded but not read, as opening a pipe with no writer would
            // block.
            all[name + "|"] = "";
        }
    }
}

file_map folder_tree(const std::string& dir)
{
    file_map all;
    add_tree(dir, dir, all);
    return all;
}

// The program the tests run: the one built beside them, or the one named in
// QUILLORN_PROGRAM, started through QUILLORN_LAUNCHER when that is set (an
// emulator, as Wine is for a Windows build of the program).
static const char* program()
{
    // A variable set to nothing counts as not set.
    const char* named = std::getenv("QUILLORN_PROGRAM");
    return named != nullptr && *named != '\0' ? named : QUILLORN_BIN;
}

static const char* launcher()
{
    const char* named = std::getenv("QUILLORN_LAUNCHER");
    return named != nullptr && *named != '\0' ? named : nullptr;
}

bool launched()
{
    return launcher() != nullptr;
}

// The launcher is told by its file name: "wine64", "node", "nodejs".
static bool launcher_named(const char* prefix)
{
    if (!launched())
        return false;
    std::string name = fs::path(launcher()).filename();
    return name.rfind(prefix, 0) == 0;
}

bool under_wine()
{
    return launcher_named("wine");
}

bool under_node()
{
    return launcher_named("node");
}

// A Windows console program ends its lines on the standard streams with
// CR LF; what the rows expect is the same text with LF.
static std::string console_text(std::string text)
{
    if (!launched())
        return text;
    // Compacts in place: `to` never passes `i`. Only a CR directly before LF is dropped, so
    // "a\r\nb\r" becomes "a\nb\r".
    std::size_t to = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n')
            text[to++] = text[i];
    text.resize(to);
    return text;
}

// A launcher takes the program's path first; the program's own argv[0] is
// then that path, whatever the run asked for.
static void exec_program(const std::string& argv0,
                         const std::vector<std::string>& args)
{
    // The pointers lead into strings the caller still holds, which is enough because a successful
    // exec replaces the process. execvp() does not change them; the casts just meet its signature.
    std::vector<char*> argv;
    if (launched())
        argv.push_back(const_cast<char*>(launcher()));
    argv.push_back(const_cast<char*>(launched() ? program() : argv0.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(launched() ? launcher() : program(), argv.data());
}

// The child's side of a start: streams, folder, limits, then the program.
[[noreturn]] static void exec_child(const scratch& where,
                                    const std::vector<std::string>& args,
                                    const run_setup& setup, long long max_bytes,
                                    const scratch& streams)
{
    // With an out_path of its own, the output goes there and finish() finds none in the streams
    // folder. The open comes before chdir(), so a relative path counts from the test's working
    // folder.
    const std::string& out_to =
        setup.out_path.empty() ? streams.path("out") : setup.out_path;
    // The copies dup2() makes do not inherit O_CLOEXEC: the program gets descriptors 1 and 2,
    // while the originals close at exec.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    int out = ::open(out_to.c_str(), flags, 0600);
    int err = ::open(streams.path("err").c_str(), flags, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(where.dir.c_str()) != 0)
        ::_exit(127);
    // Root writes past file permissions until it gives up that power.
    if (!setup.read_only.empty() && ::geteuid() == 0 &&
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0)
        ::_exit(127);
    // A negative value means no limit, while 0 is a real one. Ignoring SIGXFSZ carries over the
    // exec, so a write past the limit fails with EFBIG instead of killing the program. The limit
    // covers the captured output files too.
    if (max_bytes >= 0) {
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(max_bytes);
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
            ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(127);
    }
    // Wine maps its shared data at a fixed address, which a randomised
    // layout now and then already holds: Wine then ends at once, status 1.
    if (under_wine()) {
        // 0xffffffff asks for the current persona without changing it; the new flag is then added
        // to those already set and takes effect at the exec.
        int persona = ::personality(0xffffffff);
        if (persona == -1 || ::personality(persona | ADDR_NO_RANDOMIZE) == -1)
            ::_exit(127);
    }
    // Runs last before the exec, so the hook sees the streams, folder and limits already in place.
    if (setup.in_child)
        setup.in_child();
    exec_program(setup.argv0, args);
    ::_exit(127);
}

static void start_child(background_run& run, const scratch& where,
                        const std::vector<std::string>& args,
                        const run_setup& setup, long long max_bytes)
{
    // Done in the parent, where a failure can still be thrown and reported.
    for (const std::string& name : setup.read_only)
        if (::chmod(where.path(name).c_str(), 0444) != 0)
            throw std::runtime_error("cannot make " + name + " read-only");
    // The pid goes straight into `run`, so that its destructor can end the child if the test
    // leaves early. The child never returns from exec_child(): going back into the test would run
    // destructors that delete the parent's folders.
    run.pid = ::fork();
    if (run.pid == 0)
        exec_child(where, args, setup, max_bytes, run.streams);
    if (run.pid < 0)
        throw std::runtime_error("fork failed");
}

run_result finish(background_run& run)
{
    int wstatus = 0;
    struct rusage usage {};
    ::wait4(run.pid, &wstatus, 0, &usage);
    // Once reaped, the pid may be given to another process; -1 keeps the destructor from killing
    // that one.
    run.pid = -1;
    run_result result;
    // Exit code 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal 9.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    result.out = console_text(read_file(run.streams.path("out")));
    result.err = console_text(read_file(run.streams.path("err")));
    result.peak_kib = usage.ru_maxrss;
    return result;
}

background_run::~background_run()
{
    // Covers a run that finish() never collected. The test for a positive pid matters: kill() with
    // -1, as after a failed fork, would signal every process it may reach.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void start_quillorn(background_run& run, const scratch& where,
                    const std::vector<std::string>& args,
                    const run_setup& setup)
{
    start_child(run, where, args, setup, -1);
}

static run_result run_child(const scratch& where,
                            const std::vector<std::string>& args,
                            const run_setup& setup, long long max_bytes)
{
    background_run run;
    start_child(run, where, args, setup, max_bytes);
    return finish(run);
}

run_result run_quillorn(const scratch& where,
                        const std::vector<std::string>& args,
                        const std::string& argv0)
{
    run_setup setup;
    setup.argv0 = argv0;
    return run_child(where, args, setup, -1);
}

run_result run_quillorn(const scratch& where,
                        const std::vector<std::string>& args,
                        const run_setup& setup)
{
    return run_child(where, args, setup, -1);
}

run_result run_quillorn_fsize(const scratch& where,
                              const std::vector<std::string>& args,
                              long long max_bytes)
{
    return run_child(where, args, run_setup{}, max_bytes);
}

static bool same_file(const struct stat& a, const struct stat& b)
{
    // Inode numbers are unique within one device only, so both must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True if the process `pid` runs the program and has a descriptor on the
// file `want`. Until it starts the program it is a copy of this test, with
// the test's descriptors.
static bool has_open(int pid, const struct stat& want)
{
    std::string proc = "/proc/" + std::to_string(pid);
    struct stat test {};
    struct stat running {};
    if (::stat("/proc/self/exe", &test) != 0 ||
        ::stat((proc + "/exe").c_str(), &running) != 0 ||
        same_file(test, running))
        return false;
    std::string fds = proc + "/fd/";
    // If the process is gone, opendir() gives null: the loop then does not start, and unique_ptr
    // skips closedir().
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
    while (const dirent* entry = dir ? ::readdir(dir.get()) : nullptr) {
        struct stat st {};
        if (::stat((fds + entry->d_name).c_str(), &st) == 0 &&
            same_file(st, want))
            return true;
    }
    return false;
}

bool wait_until_open(int pid, const std::string& path)
{
    struct stat want {};
    // The file is identified once, before polling, so it must already exist; another file later
    // moved to the same path does not count.
    if (::stat(path.c_str(), &want) != 0)
        return false;
    // Gives up after 1000 waits of 5 ms, about five seconds.
    for (int tries = 0; tries < 1000; ++tries) {
        if (has_open(pid, want))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool has_ended(int pid)
{
    // WNOWAIT leaves the ended child to be reaped, so finish() can still fetch its status. With
    // WNOHANG a running child gives success and si_pid 0; an error, such as a pid already reaped,
    // counts as ended.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                    WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

// A line of /proc/locks for a request that waits reads
// "ID: -> FLOCK ADVISORY READ PID MAJOR:MINOR:INODE START END".
static bool blocked_on(int pid, const struct stat& want)
{
    char file[64];
    // Matches the kernel's spelling: device numbers in hex, inode in decimal, as in "08:01:1234".
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(want.st_dev),
                  ::minor(want.st_dev),
                  static_cast<unsigned long long>(want.st_ino));
    std::istringstream locks(read_file("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, arrow, kind, advisory, type, holder, on;
        // A lock that is held has no arrow, so its second field is the lock kind and the line is
        // passed over.
        if (fields >> id >> arrow >> kind >> advisory >> type >> holder >> on &&
            arrow == "->" && holder == std::to_string(pid) && on == file)
            return true;
    }
    return false;
}

bool wait_until_blocked(int pid, const std::string& path)
{
    struct stat want {};
    if (::stat(path.c_str(), &want) != 0)
        return false;
    for (int tries = 0; tries < 2000; ++tries) {
        if (blocked_on(pid, want))
            return true;
        // A run that ended without waiting is reported at once, not after the full ten seconds.
        if (has_ended(pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Bytes [from, to) of `bytes` in rows of 16: offset, hex, printable text.
static std::string hex_dump(const std::string& bytes, std::size_t from,
                            std::size_t to)
{
    std::string text;
    char cell[32];
    for (std::size_t row = from; row < to; row += 16) {
        std::snprintf(cell, sizeof cell, "  %08zx ", row);
        std::string hex = cell;
        std::string shown;
        for (std::size_t i = row; i < row + 16 && i < to; ++i) {
            // As a plain char, a byte such as 0xff could be negative and print as ffffffff.
            auto c = static_cast<unsigned char>(bytes[i]);
            std::snprintf(cell, sizeof cell, " %02x", c);
            hex += cell;
            shown += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        // The offset takes 11 characters and each byte 3, so a short last row is padded to 59 and
        // the text column stays in line.
        hex.resize(11 + 16 * 3, ' ');
        text += hex + "  |" + shown + "|\n";
    }
    return text;
}

// Names the first differing byte and shows the bytes around it on both
// sides, which a plain string comparison of two 580,391-byte files would
// bury.
static std::string first_difference(const std::string& actual,
                                    const std::string& expected)
{
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    // Starts one full row before the row that differs: offset 100 gives (100 - 16) / 16 * 16 = 80,
    // and the 48 bytes shown run from 80 to 127. Near the start it stays at 0.
    std::size_t from = (i < 16 ? 0 : i - 16) / 16 * 16;
    auto end = [&](const std::string& bytes) {
        return std::min(bytes.size(), from + 48);
    };
    std::ostringstream text;
    text << "sizes " << actual.size() << " and " << expected.size()
         << " (actual and expected), first difference at offset " << i << " (0x"
         << std::hex << i << std::dec << ")\nactual:\n"
         << hex_dump(actual, from, end(actual)) << "expected:\n"
         << hex_dump(expected, from, end(expected));
    return text.str();
}

void check_case(const e2e_case& row, const run_setup& setup, bool game)
{
    SCOPED_TRACE(row.name);
    scratch folder;
    file_map before = row.before;
    // A row that brings its own doom.exe keeps it.
    if (game && before.find("doom.exe") == before.end())
        before["doom.exe"] = fixture_game_file();
    for (const auto& [name, bytes] : before)
        folder.write(name, bytes);
    if (setup.prepare)
        setup.prepare(folder);
    // Taken from the disk after `prepare`, so files the hook made are expected to survive too. A
    // row's `after` therefore lists just the changes: a name with bytes is created or replaced, a
    // name without is removed.
    file_map expected = folder.files();
    run_result result = run_quillorn(folder, row.args, setup);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    for (const auto& [name, bytes] : row.after) {
        if (bytes)
            expected[name] = *bytes;
        else
            expected.erase(name);
    }
    file_map actual = folder.files();
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            ADD_FAILURE() << name << " is missing";
            continue;
        }
        // Compared as a bool so that a failure prints the short difference instead of both files
        // whole.
        EXPECT_TRUE(found->second == bytes)
            << name << ": " << first_difference(found->second, bytes);
    }
    // The loop above finds missing and changed files; this one finds files the run left behind.
    for (const auto& [name, bytes] : actual)
        EXPECT_TRUE(expected.count(name)) << name << " should not exist";
}

std::string fixture_table()
{
    return fixture_game_file().substr(GAME_TABLE_OFFSET, GAME_TABLE_SIZE);
}

std::string flipped_table()
{
    std::string table = fixture_table();
    // Inverting all bits makes every byte differ from the fixture, so one left unwritten shows.
    for (char& c : table)
        c = static_cast<char>(~c);
    return table;
}

std::string game_with_table(const std::string& table)
{
    std::string game = fixture_game_file();
    // `table` must be GAME_TABLE_SIZE bytes long, or everything after it in the file shifts.
    game.replace(GAME_TABLE_OFFSET, GAME_TABLE_SIZE, table);
    return game;
}

std::string reversed_table()
{
    std::string table = fixture_table();
    std::string out;
    // Entries change places while the bytes within each keep their order: entry 0 ends up last.
    for (int n = GAME_ENTRIES - 1; n >= 0; --n)
        out += table.substr(n * GAME_ENTRY_SIZE, GAME_ENTRY_SIZE);
    return out;
}

std::string zero_table()
{
    return std::string(GAME_TABLE_SIZE, '\0');
}

std::string table_with(std::string table,
                       const std::map<int, entry_values>& entries)
{
    // `table` is a copy, so the caller's stays as it was. Fields are 4 bytes each: field 3 of
    // entry 2 lies at 2 * GAME_ENTRY_SIZE + 12.
    for (const auto& [n, values] : entries)
        for (int f = 0; f < GAME_FIELDS; ++f)
            put_le32(table, n * GAME_ENTRY_SIZE + f * 4, values[f]);
    return table;
}

std::string bin_file(const std::string& table, const std::string& version)
{
    return version + table;
}

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // A CR already in the text is kept, so "\r\n" would become "\r\r\n"; pass text with bare
        // LF.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}
