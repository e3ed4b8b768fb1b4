// What other users see of a file a run writes: its owner, group, mode, ACL,
// extended attributes and links stay as they were; a link planted in a
// shared folder is not followed; a user who may write a file but not its
// folder can still add to it. And what a user who may write a folder can
// make a run of another's do there, with links, names and files planted
// before it or swapped under it: never write a file it was not given.
// These need root, which can be any user.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "e2e_fault.h"
#include "e2e_journal.h"
#include "e2e_safety.h"
#include "e2e_texts.h"

namespace {

// Ids that no account of the machine needs: a user, a group it is in, and
// the group of the owner it shares a file with.
constexpr uid_t USER = 61234;
constexpr gid_t USERS = 61234;
constexpr gid_t GAMES = 61235;
constexpr uid_t OWNER = 61236;

const char* const NEEDS_ROOT = "needs root, to act as other users";

bool root()
{
    return ::geteuid() == 0;
}

// The build folder may be closed to other users (a clone in a private
// temporary folder): USER runs a copy of the program, and loads a copy of
// the fault library, from a folder open to everyone.
std::string copy_for_user(const char* from, const char* name)
{
    static const scratch place;
    if (!place.exists(name)) {
        std::filesystem::copy_file(from, place.path(name));
        ::chmod(place.dir.c_str(), 0755);
        ::chmod(place.path(name).c_str(), 0755);
    }
    return place.path(name);
}

const std::string& program_for_user()
{
    static const std::string path = [] {
        const char* named = std::getenv("QUILLORN_PROGRAM");
        return copy_for_user(named != nullptr && *named != '\0' ? named
                                                                : QUILLORN_BIN,
                             "quillorn");
    }();
    return path;
}

// Gives up root for USER, in the groups USERS and GAMES.
bool become_user()
{
    const gid_t groups[] = {USERS, GAMES};
    return ::setgroups(2, groups) == 0 && ::setgid(USERS) == 0 &&
           ::setuid(USER) == 0;
}

// Runs the child as USER.
run_setup as_user()
{
    const std::string& program = program_for_user();
    run_setup setup;
    setup.in_child = [program] {
        if (::setenv("QUILLORN_PROGRAM", program.c_str(), 1) != 0 ||
            !become_user())
            ::_exit(99);
    };
    return setup;
}

// Does what USER does, as USER, in a child; true if it went well.
bool as_user_do(const std::function<bool()>& act)
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(become_user() && act() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A kernel setting under /proc/sys, given a value for the scope and its
// old one back at the end.
struct kernel_setting {
    std::string path;
    std::string old;
    bool set = false;  // it has the value asked for

    kernel_setting(const std::string& name, const std::string& value)
        : path("/proc/sys/" + name), old(read_file(path))
    {
        std::ofstream(path) << value << std::flush;
        set = read_file(path) == value + "\n";
    }
    ~kernel_setting()
    {
        if (!old.empty())
            std::ofstream(path) << old << std::flush;
    }
    kernel_setting(const kernel_setting&) = delete;
    kernel_setting& operator=(const kernel_setting&) = delete;
};

#ifdef FAULT_INJECT_LIB
// What makes a child, before it becomes USER, hold its run up: the `at`th
// call of `call` waits `ms` milliseconds, the file `note` made as the wait
// begins. The library is copied here, before the fork: a child that failed
// to copy it would go on as a second test run.
std::function<void()> delay_call(const char* call, int at, int ms,
                                 const std::string& note)
{
    static const std::string library =
        copy_for_user(FAULT_INJECT_LIB, "fault_inject.so");
    return [call, at, ms, note] {
        if (::setenv("LD_PRELOAD", library.c_str(), 1) != 0 ||
            ::setenv("QUILLORN_FAULT_CALL", call, 1) != 0 ||
            ::setenv("QUILLORN_FAULT_AT", std::to_string(at).c_str(), 1) != 0 ||
            ::setenv("QUILLORN_FAULT_DELAY", std::to_string(ms).c_str(), 1) !=
                0 ||
            ::setenv("QUILLORN_FAULT_DELAY_NOTE", note.c_str(), 1) != 0)
            ::_exit(98);
    };
}
#endif

// The names in `dir` but those given.
std::vector<std::string> names_but(const std::string& dir,
                                   const std::set<std::string>& known)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (known.count(name) == 0)
            names.push_back(name);
    }
    return names;
}

// Puts a file of `owner`'s holding `bytes` under `name` in `folder`, in
// place of what was there, in one step.
void plant(const scratch& folder, const std::string& name,
           const std::string& bytes, uid_t owner = USER)
{
    std::string made = folder.path(".planted");
    folder.write(".planted", bytes);
    ASSERT_EQ(::chown(made.c_str(), owner, GAMES), 0);
    ASSERT_EQ(::chmod(made.c_str(), 0644), 0);
    ASSERT_EQ(::rename(made.c_str(), folder.path(name).c_str()), 0);
}

struct identity {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    ino_t inode = 0;
    std::string acl;
    // Each user and trusted attribute, name=value: the ACL is apart.
    std::set<std::string> attributes;
};

std::string shell(const std::string& command)
{
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    char buf[512];
    std::size_t n = 0;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        ::pclose(p);
    return out;
}

identity identity_of(const std::string& path)
{
    identity id;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return id;
    id.uid = st.st_uid;
    id.gid = st.st_gid;
    id.mode = st.st_mode & 07777;
    id.links = st.st_nlink;
    id.inode = st.st_ino;
    id.acl = shell("getfacl -cn '" + path + "' 2>/dev/null");
    char names[512] = {};
    ssize_t len = ::listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < len;
         at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* name = names + at;
        if (std::strncmp(name, "user.", 5) != 0 &&
            std::strncmp(name, "trusted.", 8) != 0)
            continue;
        char value[64] = {};
        ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
        id.attributes.insert(
            std::string(name) + "=" +
            (n < 0 ? "?" : std::string(value, static_cast<std::size_t>(n))));
    }
    return id;
}

void expect_same(const identity& now, const identity& was, bool same_inode)
{
    EXPECT_EQ(now.uid, was.uid);
    EXPECT_EQ(now.gid, was.gid);
    EXPECT_EQ(now.mode, was.mode) << std::oct << now.mode << " " << was.mode;
    EXPECT_EQ(now.links, was.links);
    EXPECT_EQ(now.acl, was.acl);
    EXPECT_EQ(now.attributes, was.attributes);
    if (same_inode) {
        EXPECT_EQ(now.inode, was.inode);
    }
}

struct writer {
    const char* name;
    args_list args;
    file_map before;
    std::string target;
};

const std::string BIN = bin_file(flipped_table());

const writer WRITERS[] = {
    {"rt", {"-rt", "t"}, {{"T.FRT", OLD_TEXT}}, "T.FRT"},
    {"e", {"-e", "t", "0", "511"}, {{"T.FRT", OLD_TEXT}}, "T.FRT"},
    {"ct", {"-ct", "t", "u"}, {{"T.FRT", TEXT_PATCH}, {"U.FRB", BIN}}, "U.FRB"},
    {"cb", {"-cb", "u", "t"}, {{"T.FRT", OLD_TEXT}, {"U.FRB", BIN}}, "T.FRT"},
};

// What the command writes into its target, run plainly.
std::string plain_result(const writer& w)
{
    return run_in_folder(w.before, w.args).tree[w.target];
}

}  // namespace

// Root can give a new file everything the old one had, so it replaces it;
// a file with a second name is written in place, so that both names keep
// leading to the one file. A file with no ACL of its own does not take the
// one its folder gives new files: it would let another user in.
TEST(OtherUsers, ReplacedFileStaysTheSameFile)
{
    SKIP_IF_LAUNCHED("POSIX owners, ACLs and extended attributes");
    if (!root() || shell("command -v setfacl").empty())
        GTEST_SKIP() << NEEDS_ROOT << " and setfacl";
    struct shape {
        const char* name;
        bool linked;
        bool folder_acl;  // the ACL is the folder's default, not the file's
    };
    const shape SHAPES[] = {{"one link", false, false},
                            {"two links", true, false},
                            {"a default ACL on the folder", false, true}};
    for (const writer& w : WRITERS)
        for (const auto& [shape_name, linked, folder_acl] : SHAPES) {
            SCOPED_TRACE(std::string(w.name) + ", " + shape_name);
            scratch folder;
            fill(folder, w.before);
            std::string path = folder.path(w.target);
            ASSERT_EQ(::chown(path.c_str(), OWNER, GAMES), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
            ASSERT_EQ(::setxattr(path.c_str(), "user.note", "kept", 4, 0), 0);
            ASSERT_EQ(::setxattr(path.c_str(), "user.empty", "", 0, 0), 0);
            ASSERT_EQ(::setxattr(path.c_str(), "trusted.note", "root's", 6, 0),
                      0);
            std::string acl_on = folder_acl ? "-d -m u:" : "-m u:";
            std::string acl_of = folder_acl ? folder.dir : path;
            ASSERT_EQ(std::system(("setfacl " + acl_on + std::to_string(USER) +
                                   ":rw '" + acl_of + "'")
                                      .c_str()),
                      0);
            if (linked) {
                ASSERT_EQ(::link(path.c_str(), folder.path("OTHER").c_str()),
                          0);
            }
            identity was = identity_of(path);
            run_result r = run_quillorn(folder, w.args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            expect_same(identity_of(path), was, linked);
            if (!linked) {
                EXPECT_NE(identity_of(path).inode, was.inode)
                    << "written in place, not replaced";
            }
            std::string want = plain_result(w);
            EXPECT_EQ(folder.read(w.target), want);
            if (linked) {
                EXPECT_EQ(folder.read("OTHER"), want);
            }
            EXPECT_EQ(folder.files().size(), w.before.size() + (linked ? 2 : 1))
                << "a stray file";
        }
}

// A member of the file's group may write it but cannot give a new file its
// owner: the file is written in place and stays its owner's.
TEST(OtherUsers, GroupMemberWritesInPlace)
{
    SKIP_IF_LAUNCHED("POSIX owners");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    for (const writer& w : WRITERS) {
        SCOPED_TRACE(w.name);
        scratch folder;
        fill(folder, w.before);
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0777), 0);
        for (const auto& [name, bytes] : w.before)
            ASSERT_EQ(::chmod(folder.path(name).c_str(), 0644), 0);
        std::string path = folder.path(w.target);
        ASSERT_EQ(::chown(path.c_str(), OWNER, GAMES), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
        identity was = identity_of(path);
        run_result r = run_quillorn(folder, w.args, as_user());
        EXPECT_EQ(r.status, 0) << r.err;
        expect_same(identity_of(path), was, true);
        EXPECT_EQ(folder.read(w.target), plain_result(w));
        EXPECT_EQ(folder.files().size(), w.before.size() + 1) << "a stray file";
    }
}

// A folder the user may not write, holding a file the user may: a rewrite
// or an append, which would need a new file or a journal beside it, is
// refused and says why. A write-only file is rewritten, but not added to:
// its end cannot be read.
TEST(OtherUsers, NoRoomBesideTheFile)
{
    SKIP_IF_LAUNCHED("POSIX permission bits");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    const std::string ended = OLD_TEXT + "\x1a\x1a";
    struct row {
        args_list args;
        mode_t folder_mode;
        mode_t file_mode;
        int status;
        std::string err;
        std::string after;  // empty: as a plain run leaves it
        bool in_place;
        std::string old = OLD_TEXT;
    };
    const row rows[] = {
        {{"-e", "t", "0", "511"},
         0555,
         0644,
         255,
         "Error: file_open(): Cannot create a temporary file beside T.FRT!\n",
         OLD_TEXT,
         true},
        {{"-rt", "t"},
         0555,
         0644,
         255,
         "Error: file_open(): Cannot create a temporary file beside T.FRT!\n",
         OLD_TEXT,
         true},
        {{"-e", "t", "0", "511"},
         0777,
         0200,
         255,
         cannot_open("T.FRT"),
         ended,
         true,
         ended},
        {{"-rt", "t"}, 0777, 0200, 0, "", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " folder " + std::to_string(r.folder_mode) +
                     " file " + std::to_string(r.file_mode));
        scratch folder;
        fill(folder, {{"T.FRT", r.old}});
        std::string path = folder.path("T.FRT");
        ASSERT_EQ(::chown(path.c_str(), USER, USERS), 0);
        ASSERT_EQ(::chmod(path.c_str(), r.file_mode), 0);
        ASSERT_EQ(::chmod(folder.dir.c_str(), r.folder_mode), 0);
        identity was = identity_of(path);
        run_result result = run_quillorn(folder, r.args, as_user());
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.err, r.err);
        expect_same(identity_of(path), was, r.in_place);
        std::string want =
            r.after.empty()
                ? run_in_folder({{"T.FRT", r.old}}, r.args).tree["T.FRT"]
                : r.after;
        std::string now = folder.read("T.FRT");
        EXPECT_TRUE(now == want)
            << now.size() << " bytes, expected " << want.size();
        EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
    }
}

// In a sticky folder that anyone may write, a link another user planted is
// not followed, as the kernel would not follow it, whether it stands for
// the file or for a folder on the way to it; one of the folder's owner is.
// The kernel's own rule is switched off for the test where it can be, so
// that the program's is what holds.
TEST(OtherUsers, PlantedLinkInASharedFolder)
{
    SKIP_IF_LAUNCHED("POSIX symbolic links");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    kernel_setting unprotected("fs/protected_symlinks", "0");
    struct row {
        const char* what;
        std::string link;   // made in the shared folder
        bool to_folder;     // it leads to the other folder, not to its file
        std::string shown;  // the name the run gives
        std::vector<args_list> runs;
    };
    const row rows[] = {
        {"the file",
         "OUT.FRT",
         false,
         "OUT.FRT",
         {{"-rt", "out"}, {"-e", "out", "0", "0"}}},
        {"a folder part",
         "sub",
         true,
         "SUB/T.FRT",
         {{"-rt", "sub/t"}, {"-e", "sub/t", "0", "0"}}},
    };
    for (const row& r : rows)
        for (bool planted : {true, false}) {
            SCOPED_TRACE(
                std::string(r.what) +
                (planted ? ", planted by another user" : ", the folder's own"));
            scratch victim;
            victim.write("VICTIM", "precious");
            scratch folder;
            fill(folder, {});
            ASSERT_EQ(::chmod(folder.dir.c_str(), 01777), 0);
            std::string link = folder.path(r.link);
            std::string to = r.to_folder ? victim.dir : victim.path("VICTIM");
            ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
            if (planted) {
                ASSERT_EQ(::lchown(link.c_str(), USER, USERS), 0);
            }
            for (const args_list& args : r.runs) {
                SCOPED_TRACE(args[0]);
                run_result result = run_quillorn(folder, args);
                if (planted) {
                    EXPECT_EQ(result.status, 255);
                    EXPECT_EQ(result.err, cannot_open(r.shown));
                    EXPECT_TRUE(same_tree(folder_tree(victim.dir),
                                          {{"VICTIM", "precious"}}));
                } else {
                    EXPECT_EQ(result.status, 0) << result.err;
                }
            }
            ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
        }
}

// A write in place that fails part way gives the file its old bytes back,
// and leaves no journal beside it: an append or a rewrite by a member of
// the file's group, each cut short by a limit on the size of a file, even
// where someone who may write the folder puts a file of his under every
// other name there while the run works.
TEST(OtherUsers, FailedWriteInPlacePutsTheOldBytesBack)
{
    SKIP_IF_LAUNCHED("POSIX owners and limits");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    struct row {
        const char* name;
        args_list args;
        mode_t folder_mode;
        uid_t owner;
        std::string old = OLD_TEXT;
        bool swapped = false;
    };
    const row rows[] = {
        {"append, group member", {"-e", "t", "0", "511"}, 0777, OWNER},
        {"rewrite, group member", {"-rt", "t"}, 0777, OWNER},
        // The append writes over them, so they must come back too.
        {"append over 0x1A bytes, group member",
         {"-e", "t", "0", "511"},
         0777,
         OWNER,
         OLD_TEXT + std::string(600, '\x1a')},
        {"rewrite, group member, names swapped",
         {"-rt", "t"},
         0777,
         OWNER,
         OLD_TEXT,
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
#ifndef FAULT_INJECT_LIB
        if (r.swapped)
            continue;  // nothing holds the run up while the names change
#endif
        scratch folder;
        fill(folder, {{"T.FRT", r.old}});
        std::string path = folder.path("T.FRT");
        ASSERT_EQ(::chown(path.c_str(), r.owner, GAMES), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
        ASSERT_EQ(::chmod(folder.dir.c_str(), r.folder_mode), 0);
        identity was = identity_of(path);
        scratch side;
        ASSERT_EQ(::chmod(side.dir.c_str(), 0777), 0);
        const std::string note = side.path("delayed");
        run_setup setup = as_user();
        auto as_him = setup.in_child;
        std::function<void()> delay = [] {};
#ifdef FAULT_INJECT_LIB
        // The first flush is that of the old bytes kept aside.
        if (r.swapped)
            delay = delay_call("fsync", 1, 1500, note);
#endif
        setup.in_child = [as_him, delay] {
            struct rlimit small {};
            small.rlim_cur = small.rlim_max = 1000;
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &small);
            delay();
            as_him();
        };
        background_run run;
        start_quillorn(run, folder, r.args, setup);
        if (r.swapped && wait_for(note))
            for (const std::string& name :
                 names_but(folder.dir, {"doom.exe", "T.FRT"}))
                plant(folder, name, std::string(r.old.size(), 'X'), OWNER);
        run_result result = finish(run);
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, cannot_write("write_text_file", "T.FRT"));
        expect_same(identity_of(path), was, true);
        EXPECT_EQ(folder.read("T.FRT"), r.old);
        if (!r.swapped) {
            EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
        }
    }
}

// What USER does to his folder while a run works on T.FRT there: the names
// the program used to give its temporary files, and every name there but
// the game file's, get files of his own; T.FRT goes aside and a link to
// `victim` takes its place.
static void swap_names(const scratch& folder, const std::string& victim,
                       int pid)
{
    std::vector<std::string> names =
        names_but(folder.dir, {"doom.exe", "T.FRT"});
    for (int n = 0; n < 4; ++n)
        names.push_back("quillorn-" + std::to_string(pid) + "-" +
                        std::to_string(n) + ".tmp");
    // Longer than what the run has of the old file, so that a copy of
    // what follows that would bring his bytes along.
    std::string his;
    for (int n = 0; n < 500; ++n)
        his += "his own\r\n";
    for (const std::string& name : names)
        ASSERT_NO_FATAL_FAILURE(plant(folder, name, his));
    ASSERT_EQ(
        ::rename(folder.path("T.FRT").c_str(), folder.path("T.OLD").c_str()),
        0);
    std::string link = folder.path("T.FRT");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), USER, USERS), 0);
}

// A run of root's in a folder that another user owns, while it waits for
// the lock on its target or flushes its new bytes, so that it has to start
// over: what the user puts under the names meanwhile never leads the run
// to a file of root's elsewhere, which keeps its bytes and its names.
TEST(OtherUsers, NamesSwappedUnderARun)
{
    SKIP_IF_LAUNCHED("POSIX owners, links and locks");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    const std::string secret = "root:x:0:0:root:/root:/bin/sh\n";
    for (const args_list& args :
         {args_list{"-rt", "t"}, args_list{"-e", "t", "0", "511"}})
        for (bool waiting : {true, false}) {
            SCOPED_TRACE(args[0] + (waiting ? ", waiting for the lock"
                                            : ", flushing its new bytes"));
#ifndef FAULT_INJECT_LIB
            if (!waiting)
                continue;  // nothing holds the run up in its flush
#endif
            scratch victim;
            victim.write("passwd", secret);
            // A second name, so that a write in place would reach it too.
            ASSERT_EQ(::link(victim.path("passwd").c_str(),
                             victim.path("passwd-").c_str()),
                      0);
            scratch folder;
            fill(folder, {{"T.FRT", OLD_TEXT}});
            ASSERT_EQ(::chown(folder.dir.c_str(), USER, USERS), 0);
            ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
            ASSERT_EQ(::chown(folder.path("T.FRT").c_str(), USER, USERS), 0);
            scratch side;
            const std::string note = side.path("delayed");
            std::optional<held_lock> lock;
            if (waiting)
                lock.emplace(folder.path("T.FRT"));
            std::function<void()> delay = [] {};
#ifdef FAULT_INJECT_LIB
            // The first flush is that of the new bytes.
            if (!waiting)
                delay = delay_call("fsync", 1, 1500, note);
#endif
            run_setup setup;
            setup.in_child = [delay] {
                ::alarm(20);
                delay();
            };
            background_run run;
            start_quillorn(run, folder, args, setup);
            bool held = waiting ? wait_until_open(run.pid, folder.path("T.FRT"))
                                : wait_for(note);
            ASSERT_TRUE(held) << "the run was never held up";
            ASSERT_NO_FATAL_FAILURE(
                swap_names(folder, victim.path("passwd"), run.pid));
            lock.reset();
            run_result r = finish(run);
            EXPECT_TRUE(r.status == 0 || r.status == 255)
                << "status " << r.status << ", signal " << r.signal << "\n"
                << r.err;
            EXPECT_TRUE(same_tree(folder_tree(victim.dir),
                                  {{"passwd", secret}, {"passwd-", secret}}));
        }
}

// A hard link that another user made, in his folder, to a file of root's:
// a run of root's there gives the name a new file, as it cannot tell who
// else the link serves, and the file it led to keeps its bytes.
TEST(OtherUsers, PlantedHardLinkKeepsItsFile)
{
    SKIP_IF_LAUNCHED("POSIX owners and hard links");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    kernel_setting unprotected("fs/protected_hardlinks", "0");
    if (!unprotected.set)
        GTEST_SKIP() << "fs.protected_hardlinks cannot be set to 0";
    const std::string secret = "root:x:0:0:root:/root:/bin/sh\n";
    scratch victim;
    victim.write("passwd", secret);
    ASSERT_EQ(::chmod(victim.dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(victim.path("passwd").c_str(), 0644), 0);
    scratch folder;
    fill(folder, {});
    ASSERT_EQ(::chown(folder.dir.c_str(), USER, USERS), 0);
    ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
    const std::string from = victim.path("passwd");
    const std::string to = folder.path("T.FRT");
    ASSERT_TRUE(
        as_user_do([&] { return ::link(from.c_str(), to.c_str()) == 0; }));
    run_result r = run_quillorn(folder, {"-rt", "t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err,
              "WARNING: T.FRT had other links, which keep its old bytes\n");
    EXPECT_TRUE(same_tree(folder_tree(victim.dir), {{"passwd", secret}}));
    file_map expected = tree_before({});
    expected["T.FRT"] = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected));
}

// A member of the file's group, where a file with other names would have to
// be replaced, refuses: a new file would be his, not its owner's, and the
// other names would keep the old bytes.
TEST(OtherUsers, FileWithOtherLinksThatCannotKeepItsOwner)
{
    SKIP_IF_LAUNCHED("POSIX owners and hard links");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    for (const args_list& args :
         {args_list{"-rt", "t"}, args_list{"-e", "t", "0", "511"}}) {
        SCOPED_TRACE(args[0]);
        scratch folder;
        fill(folder, {{"T.FRT", OLD_TEXT}});
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0777), 0);
        std::string path = folder.path("T.FRT");
        ASSERT_EQ(::chown(path.c_str(), OWNER, GAMES), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
        ASSERT_EQ(::link(path.c_str(), folder.path("OTHER.FRT").c_str()), 0);
        file_map before = folder_tree(folder.dir);
        identity was = identity_of(path);
        run_result r = run_quillorn(folder, args, as_user());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: file_open(): Cannot replace T.FRT! It has "
                         "other links, and a new file could not keep its "
                         "owner.\n");
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), before));
        expect_same(identity_of(path), was, true);
    }
}

// A folder that a member of its group may write and enter but not list:
// the file is found by the name given, and written, old or new.
TEST(OtherUsers, FolderThatCannotBeListed)
{
    SKIP_IF_LAUNCHED("POSIX permission bits");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    const std::string text = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    for (bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "onto his file" : "a new file");
        scratch folder;
        fill(folder, exists ? file_map{{"T.FRT", OLD_TEXT}} : file_map{});
        if (exists) {
            ASSERT_EQ(::chown(folder.path("T.FRT").c_str(), USER, USERS), 0);
        }
        ASSERT_EQ(::chown(folder.dir.c_str(), 0, USERS), 0);
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0730), 0);
        run_result r = run_quillorn(folder, {"-rt", "t"}, as_user());
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, retrieved("T.FRT"));
        EXPECT_EQ(r.err, "");
        file_map expected = tree_before({});
        expected["T.FRT"] = text;
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected));
    }
}

// A file with a second name, in the user's own folder, which not even he
// may list: which folders hold its names cannot be told, so it is replaced,
// its other name keeps the old bytes, and a warning says so.
TEST(OtherUsers, LinkedFileInAFolderThatCannotBeListed)
{
    SKIP_IF_LAUNCHED("POSIX permission bits");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    const std::string text = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}});
    ASSERT_EQ(
        ::link(folder.path("T.FRT").c_str(), folder.path("OTHER").c_str()), 0);
    ASSERT_EQ(::chown(folder.path("T.FRT").c_str(), USER, USERS), 0);
    ASSERT_EQ(::chown(folder.dir.c_str(), USER, USERS), 0);
    ASSERT_EQ(::chmod(folder.dir.c_str(), 0300), 0);
    run_result r = run_quillorn(folder, {"-rt", "t"}, as_user());
    ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, retrieved("T.FRT"));
    EXPECT_EQ(r.err,
              "WARNING: T.FRT had other links, which keep its old bytes\n");
    EXPECT_EQ(folder.read("T.FRT"), text);
    EXPECT_EQ(folder.read("OTHER"), OLD_TEXT);
    EXPECT_EQ(folder.files().size(), 3U) << "a stray file";
}

// Another user fills a shared folder with files under every name the
// program once gave the temporary files of the run's process, before it
// starts: the run writes all the same, and leaves his files alone.
TEST(OtherUsers, PlantedTemporaryNames)
{
    SKIP_IF_LAUNCHED("POSIX owners and process ids");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    const std::string text = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "onto a file" : "a new file");
        scratch folder;
        fill(folder, exists ? file_map{{"T.FRT", OLD_TEXT}} : file_map{});
        ASSERT_EQ(::chmod(folder.dir.c_str(), 01777), 0);
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        run_setup setup;
        // The run starts once the names are there.
        setup.in_child = [wait = gate[0]] {
            char go = 0;
            if (::read(wait, &go, 1) != 1)
                ::_exit(127);
        };
        background_run run;
        start_quillorn(run, folder, {"-rt", "t"}, setup);
        ASSERT_EQ(::close(gate[0]), 0);
        for (int n = 0; n < 100; ++n)
            plant(folder,
                  "quillorn-" + std::to_string(run.pid) + "-" +
                      std::to_string(n) + ".tmp",
                  "his own\r\n");
        file_map expected = folder_tree(folder.dir);
        expected["T.FRT"] = text;
        bool started = ::write(gate[1], "!", 1) == 1;
        ASSERT_EQ(::close(gate[1]), 0);
        ASSERT_TRUE(started);
        run_result r = finish(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, retrieved("T.FRT"));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected));
    }
}

// A journal of a file of root's that another user planted, and that no
// run can tell from a real one: none rolls the file back with it, none
// removes it, none reads or writes that file; other work goes on, and
// never sees it.
TEST(OtherUsers, PlantedJournalIsLeftAlone)
{
    SKIP_IF_LAUNCHED("POSIX owners");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    // "J" is the journal.
    const std::string warning =
        "WARNING: J was left alone: this run may not roll it back\n";
    const auto refused = [](const std::string& verb) {
        return "Error: file_open(): Cannot " + verb +
               " T.FRT! Its journal J was left alone.\n";
    };
    struct row {
        args_list args;
        int status;
        std::string out;
        std::string err;
        file_map after;
    };
    const row rows[] = {
        {{"-rb", "u"},
         0,
         retrieved("U.FRB"),
         "",
         {{"U.FRB", bin_file(fixture_table())}}},
        {{"-ct", "t", "u"}, 255, "", warning + refused("read"), {}},
        {{"-rt", "t"}, 255, "", warning + refused("write"), {}},
        {{"-e", "t", "0", "5"}, 255, "", warning + refused("write"), {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        scratch folder;
        fill(folder, {{"T.FRT", OLD_TEXT}});
        ASSERT_EQ(::chmod(folder.dir.c_str(), 01777), 0);
        const std::string journal = journal_name(folder.path("T.FRT"));
        plant(folder, journal, "his own\r\n");
        file_map expected = folder_tree(folder.dir);
        for (const auto& [name, bytes] : r.after)
            expected[name] = bytes;
        std::string err = r.err;
        for (std::size_t at; (at = err.find(" J ")) != std::string::npos;)
            err.replace(at + 1, 1, journal);
        run_result result = run_quillorn(folder, r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, err);
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected));
    }
}

// A journal of a file its user may write but not read is put back
// through the one handle the user may have, whole, since none of the file
// can be read back; what the run then does with the file is as without it.
TEST(OtherUsers, WriteOnlyFileIsRolledBack)
{
    SKIP_IF_LAUNCHED("POSIX permission bits");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    struct row {
        args_list args;
        int status;
        std::string err;
        std::string after;  // empty: as a plain run leaves it
    };
    const row rows[] = {
        {{"-rt", "t"}, 0, undone("T.FRT"), ""},
        {{"-e", "t", "0", "511"},
         255,
         undone("T.FRT") + cannot_open("T.FRT"),
         OLD_TEXT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        scratch folder;
        fill(folder, {{"T.FRT", noise(OLD_TEXT.size() + 9, 7)}});
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0777), 0);
        const std::string path = folder.path("T.FRT");
        const std::string journal = journal_name(path);
        folder.write(journal, journal_of(path, OLD_TEXT.size(), 0, OLD_TEXT));
        for (const std::string& p : {path, folder.path(journal)})
            ASSERT_EQ(::chown(p.c_str(), USER, USERS), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
        run_result result = run_quillorn(folder, r.args, as_user());
        outcome plain = run_in_folder({{"T.FRT", OLD_TEXT}}, r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, r.status == 0 ? plain.result.out : "");
        EXPECT_EQ(result.err, r.err);
        EXPECT_TRUE(folder.read("T.FRT") ==
                    (r.after.empty() ? plain.tree["T.FRT"] : r.after));
        EXPECT_FALSE(folder.exists(journal));
    }
}

#ifdef FAULT_INJECT_LIB
// A member of the file's group writes it in place, its old bytes kept in a
// journal that he cannot give the file's owner: while it is there, the
// journal is his alone, so that no one else reads those bytes or changes
// what a roll-back would write.
TEST(OtherUsers, JournalIsPrivateToItsUser)
{
    SKIP_IF_LAUNCHED("POSIX permission bits and the fault library");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    scratch folder;
    fill(folder, {{"T.FRT", OLD_TEXT}});
    ASSERT_EQ(::chmod(folder.dir.c_str(), 0777), 0);
    std::string path = folder.path("T.FRT");
    ASSERT_EQ(::chown(path.c_str(), OWNER, GAMES), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const std::string journal = journal_name(path);
    scratch side;
    ASSERT_EQ(::chmod(side.dir.c_str(), 0777), 0);
    const std::string note = side.path("delayed");
    // The first flush is that of the journal, whole.
    auto delay = delay_call("fsync", 1, 1500, note);
    run_setup setup = as_user();
    setup.in_child = [as_him = setup.in_child, delay] {
        delay();
        as_him();
    };
    background_run run;
    start_quillorn(run, folder, {"-rt", "t"}, setup);
    ASSERT_TRUE(wait_for(note)) << "the run was never held up";
    struct stat st {};
    EXPECT_EQ(::stat(folder.path(journal).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, USER);
    EXPECT_EQ(st.st_mode & 07777, 0600U) << std::oct << st.st_mode;
    run_result r = finish(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(folder.exists(journal));
}

// A run killed while it rewrites a file in place, in a folder other than
// the game's, leaves the file half new and its journal whole. The next run
// that opens that file puts it back first, says so, and goes on.
TEST(OtherUsers, JournalInAnotherFolderIsRolledBack)
{
    SKIP_IF_LAUNCHED("POSIX signals and the fault library");
    const std::string old =
        run_in_folder({}, {"-rt", "t", "-con"}).tree["T.FRT"];
    scratch folder;
    fill(folder, {});
    ASSERT_EQ(::mkdir(folder.path("SUB").c_str(), 0700), 0);
    folder.write("SUB/T.FRT", old);
    // A second name keeps the rewrite in place, under its journal.
    ASSERT_EQ(
        ::link(folder.path("SUB/T.FRT").c_str(), folder.path("SUB/L").c_str()),
        0);
    scratch side;
    const std::string note = side.path("delayed");
    // The flushes of the journal and of its folder come first; the third
    // is that of the file, its new bytes already written.
    auto delay = delay_call("fsync", 3, 5000, note);
    run_setup setup;
    setup.in_child = [delay] { delay(); };
    background_run run;
    start_quillorn(run, folder, {"-rt", "sub/t"}, setup);
    ASSERT_TRUE(wait_for(note)) << "the run was never held up";
    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
    run_result killed = finish(run);
    ASSERT_EQ(killed.signal, SIGKILL);
    const std::string journal = "SUB/" + journal_name(folder.path("SUB/T.FRT"));
    ASSERT_TRUE(folder.exists(journal));
    ASSERT_NE(folder.read("SUB/T.FRT"), old);
    run_result next = run_quillorn(folder, {"-pt", "sub/t"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, patched("SUB/T.FRT"));
    EXPECT_EQ(next.err, "WARNING: A run cut short was undone: SUB/T.FRT has "
                        "its old bytes back\n");
    EXPECT_EQ(folder.read("SUB/T.FRT"), old);
    EXPECT_EQ(folder.read("SUB/L"), old);
    EXPECT_FALSE(folder.exists(journal));
}
#endif
