// What other users see of a file a run writes: its owner, group, mode, ACL,
// extended attributes and links stay as they were; a link planted in a
// shared folder is not followed; a user who may write a file but not its
// folder can still add to it. These need root, which can be any user.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "e2e.h"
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
// temporary folder): USER runs a copy of the program from a folder open to
// everyone.
const std::string& program_for_user()
{
    static const scratch place;
    static std::string path;
    if (path.empty()) {
        const char* named = std::getenv("QUILLORN_PROGRAM");
        std::filesystem::copy_file(
            named != nullptr && *named != '\0' ? named : QUILLORN_BIN,
            place.path("quillorn"));
        ::chmod(place.dir.c_str(), 0755);
        ::chmod(place.path("quillorn").c_str(), 0755);
        path = place.path("quillorn");
    }
    return path;
}

// Runs the child as USER, in the groups USERS and GAMES.
run_setup as_user()
{
    const std::string& program = program_for_user();
    run_setup setup;
    setup.in_child = [program] {
        const gid_t groups[] = {USERS, GAMES};
        if (::setenv("QUILLORN_PROGRAM", program.c_str(), 1) != 0 ||
            ::setgroups(2, groups) != 0 || ::setgid(USERS) != 0 ||
            ::setuid(USER) != 0)
            ::_exit(99);
    };
    return setup;
}

struct identity {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    ino_t inode = 0;
    std::string acl;
    std::string note;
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
    char note[64] = {};
    ssize_t n = ::getxattr(path.c_str(), "user.note", note, sizeof note - 1);
    id.note = n < 0 ? "" : std::string(note, static_cast<std::size_t>(n));
    return id;
}

void expect_same(const identity& now, const identity& was, bool same_inode)
{
    EXPECT_EQ(now.uid, was.uid);
    EXPECT_EQ(now.gid, was.gid);
    EXPECT_EQ(now.mode, was.mode) << std::oct << now.mode << " " << was.mode;
    EXPECT_EQ(now.links, was.links);
    EXPECT_EQ(now.acl, was.acl);
    EXPECT_EQ(now.note, was.note);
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
// leading to the one file.
TEST(OtherUsers, ReplacedFileStaysTheSameFile)
{
    SKIP_IF_LAUNCHED("POSIX owners, ACLs and extended attributes");
    if (!root() || shell("command -v setfacl").empty())
        GTEST_SKIP() << NEEDS_ROOT << " and setfacl";
    for (const writer& w : WRITERS)
        for (bool linked : {false, true}) {
            SCOPED_TRACE(std::string(w.name) + (linked ? ", two links" : ""));
            scratch folder;
            fill(folder, w.before);
            std::string path = folder.path(w.target);
            ASSERT_EQ(::chown(path.c_str(), OWNER, GAMES), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
            ASSERT_EQ(::setxattr(path.c_str(), "user.note", "kept", 4, 0), 0);
            ASSERT_EQ(std::system(("setfacl -m u:" + std::to_string(USER) +
                                   ":rw '" + path + "'")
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
    struct row {
        args_list args;
        mode_t folder_mode;
        mode_t file_mode;
        int status;
        std::string err;
        std::string after;  // empty: as a plain run leaves it
        bool in_place;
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
         "Error: file_open(): Cannot open T.FRT!\n",
         OLD_TEXT,
         true},
        {{"-rt", "t"}, 0777, 0200, 0, "", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " folder " + std::to_string(r.folder_mode) +
                     " file " + std::to_string(r.file_mode));
        scratch folder;
        fill(folder, {{"T.FRT", OLD_TEXT}});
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
                ? run_in_folder({{"T.FRT", OLD_TEXT}}, r.args).tree["T.FRT"]
                : r.after;
        EXPECT_EQ(folder.read("T.FRT"), want);
        EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
    }
}

// In a sticky folder that anyone may write, a link another user planted is
// not followed, as the kernel would not follow it; one of the folder's
// owner is.
TEST(OtherUsers, PlantedLinkInASharedFolder)
{
    SKIP_IF_LAUNCHED("POSIX symbolic links");
    if (!root())
        GTEST_SKIP() << NEEDS_ROOT;
    for (bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "planted by another user" : "the folder's own");
        scratch victim;
        victim.write("VICTIM", "precious");
        scratch folder;
        fill(folder, {});
        ASSERT_EQ(::chmod(folder.dir.c_str(), 01777), 0);
        std::string link = folder.path("OUT.FRT");
        ASSERT_EQ(::symlink(victim.path("VICTIM").c_str(), link.c_str()), 0);
        if (planted) {
            ASSERT_EQ(::lchown(link.c_str(), USER, USERS), 0);
        }
        for (const args_list& args :
             {args_list{"-rt", "out"}, args_list{"-e", "out", "0", "0"}}) {
            run_result r = run_quillorn(folder, args);
            if (planted) {
                EXPECT_EQ(r.status, 255);
                EXPECT_EQ(r.err, cannot_open("OUT.FRT"));
                EXPECT_EQ(victim.read("VICTIM"), "precious");
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
            }
        }
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
    }
}

// A write in place that fails part way gives the file its old bytes back,
// and leaves no journal beside it: an append or a rewrite by a member of
// the file's group, each cut short by a limit on the size of a file.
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
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch folder;
        fill(folder, {{"T.FRT", r.old}});
        std::string path = folder.path("T.FRT");
        ASSERT_EQ(::chown(path.c_str(), r.owner, GAMES), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
        ASSERT_EQ(::chmod(folder.dir.c_str(), r.folder_mode), 0);
        identity was = identity_of(path);
        run_setup setup = as_user();
        auto become_user = setup.in_child;
        setup.in_child = [become_user] {
            struct rlimit small {};
            small.rlim_cur = small.rlim_max = 1000;
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &small);
            become_user();
        };
        run_result result = run_quillorn(folder, r.args, setup);
        ASSERT_EQ(::chmod(folder.dir.c_str(), 0755), 0);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, cannot_write("write_text_file", "T.FRT"));
        expect_same(identity_of(path), was, true);
        EXPECT_EQ(folder.read("T.FRT"), r.old);
        EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
    }
}
