// How a patch file's name is followed to its file: every symbolic link on
// the way, wherever it stands and however long, followed as the system
// would follow it; and what the file found may not be.
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "e2e_texts.h"
#include "game_fixture.h"

// A folder already there is accepted, since the files a case starts with may have made it; any
// other failure of mkdir() throws, so that no case runs on a half-made tree.
static void make_folder(const scratch& folder, const std::string& name,
                        mode_t mode = 0755)
{
    if (::mkdir(folder.path(name).c_str(), mode) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + name);
    // The umask takes bits from the mode given to mkdir(), and a folder already there keeps its
    // old one. Setting the mode again makes 0777 and 01777 exact, which the cases on shared
    // folders depend on.
    if (::chmod(folder.path(name).c_str(), mode) != 0)
        throw std::runtime_error("cannot set the mode of " + name);
}

// The target is stored as it stands and need not exist yet, so links may be made before what they
// lead to. A relative target counts from the folder that holds the link, not from the one the run
// starts in.
static void make_link(const scratch& folder, const std::string& name,
                      const std::string& target)
{
    if (::symlink(target.c_str(), folder.path(name).c_str()) != 0)
        throw std::runtime_error("cannot link " + name);
}

static std::string link_name(int i)
{
    std::string name = "L";
    return name.append(std::to_string(i));
}

// Links T.FRB, L1 ... L(count - 1) one to the next, the last to `target`.
static void make_chain(const scratch& folder, int count,
                       const std::string& target)
{
    // With a count of 3 this gives T.FRB -> L1, L1 -> L2, L2 -> target: the count is that of the
    // links followed, T.FRB included. A count of 1 links T.FRB straight to the target.
    for (int i = 0; i < count; ++i) {
        std::string name = i == 0 ? "T.FRB" : link_name(i);
        make_link(folder, name, i + 1 == count ? target : link_name(i + 1));
    }
}

namespace {

// One row of a table: the run and what is expected of it, with the step that makes what a map of
// file names and bytes cannot express.
struct path_case {
    e2e_case row;
    std::function<void(const scratch&)> make;  // folders and links
};

}  // namespace

// Hands each row's `make` to check_case() as the prepare step, which comes once the row's own
// files are in the folder; so `make` may put links into folders that those files brought into
// being.
static void check_paths(const path_case* rows, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        run_setup setup;
        setup.prepare = rows[i].make;
        check_case(rows[i].row, setup);
    }
}

// The patch that the links lead to, and the game file after it is applied. A row that expects
// PATCHED thus proves that the bytes read were those of the right file, not just that some file
// was opened.
static const std::string PATCH = bin_file(flipped_table());
static const std::string PATCHED = game_with_table(flipped_table());

// The messages name the file as the command gave it, in capitals and with its extension, never the
// target of a link. Most rows read with -pb, so a link followed wrongly shows either as an error
// or as a wrong game file.
TEST(Paths, LinksOnTheWay)
{
    SKIP_UNDER_WINE("symbolic links are followed by the program on POSIX");
    // "./" parts make a long name of a short path; `end` ends it.
    auto dots = [](std::size_t length, const std::string& end) {
        // Each "./" adds two bytes and leads nowhere. Where the gap left is odd, one more slash
        // fills it, since repeated slashes count as one: for 4095 bytes ending in "real.frb", 2043
        // pairs make 4086, the slash 4087, and the name brings it to 4095.
        std::string name;
        while (name.size() + 2 + end.size() <= length)
            name += "./";
        if (name.size() + end.size() < length)
            name += "/";
        return name + end;
    };
    const std::size_t path_size = 4096;  // with its NUL
    const std::string rest = "/T.FRB";   // after the link "L"
    // 4089 bytes of link and 6 of "/T.FRB" make 4095, which with the NUL just fills 4096.
    const std::string fits = dots(path_size - 1 - rest.size(), "sub");
    // The slash at the end makes this 4090 bytes, one more than `fits`, so the joined path needs
    // 4097 with its NUL. It still leads to the same folder: length alone is what gets it refused.
    const std::string over = dots(path_size - rest.size(), "sub/");
    // 4095 bytes is also the most that a link itself can hold on Linux, so these two fill the link
    // before anything is joined to it.
    const std::string longest = dots(path_size - 1, "sub");
    const std::string to_file = dots(path_size - 1, "real.frb");
    // From "sub/", with the rest after it.
    const std::string in_sub = dots(path_size - 1 - 4 - rest.size(), "sub2");
    // With ".FRB" this is 204 bytes, which a file name may have; it is the whole path, 4095 + 1 +
    // 204, that is too long.
    const std::string long_name(200, 'n');
    const std::string long_folder(120, 'f');
    const std::string long_upper(120, 'F');
    // Where a relative target could be taken from the wrong folder, the row on "a/real.frb" has a
    // decoy at the top whose bytes are no patch, so reading it would not pass unseen.
    const path_case rows[] = {
        {{"a link in a folder to a full path",
          {"-pb", "sub/t"},
          {{"real.frb", PATCH}},
          0,
          patched("SUB/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [](const scratch& f) {
             make_folder(f, "sub");
             make_link(f, "sub/T.FRB", f.path("real.frb"));
         }},
        {{"a link in a folder into a folder beside it",
          {"-pb", "sub/t"},
          {{"sub/a/real.frb", PATCH}, {"a/real.frb", "not this one"}},
          0,
          patched("SUB/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [](const scratch& f) { make_link(f, "sub/T.FRB", "a/real.frb"); }},
        {{"a link to a link of a longer name, which leads to a short one",
          {"-pb", "t"},
          {{"x.frb", PATCH}},
          0,
          patched("T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [](const scratch& f) {
             // The 28 letters of the first target give way to the 5 of "x.frb": nothing of the
             // longer name may remain behind the shorter one.
             make_link(f, "T.FRB", "a-link-of-a-much-longer-name");
             make_link(f, "a-link-of-a-much-longer-name", "x.frb");
         }},
        {{"a link to a full path from a long folder, then another link",
          {"-pb", long_folder + "/l"},
          {{"real.frb", PATCH}},
          0,
          patched(long_upper + "/L.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [long_folder](const scratch& f) {
             make_folder(f, long_folder);
             // A full path drops the long folder altogether, so the next target, "real.frb",
             // counts from the folder of L2. Joined to the long folder still, it would name no
             // file.
             make_link(f, long_folder + "/L.FRB", f.path("L2"));
             make_link(f, "L2", "real.frb");
         }},
        {{"a link to a name of one letter",
          {"-pb", "t"},
          {{"x", PATCH}},
          0,
          patched("T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [](const scratch& f) { make_link(f, "T.FRB", "x"); }},
        {{"40 links in a row, as many as the system follows",
          {"-pb", "t"},
          {{"real.frb", PATCH}},
          0,
          patched("T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [](const scratch& f) { make_chain(f, 40, "real.frb"); }},
        {{"41 links in a row",
          {"-pb", "t"},
          {{"real.frb", PATCH}},
          255,
          "",
          cannot_open("T.FRB"),
          {}},
         [](const scratch& f) { make_chain(f, 41, "real.frb"); }},
        {{"a link to a folder, by a name that ends with a slash",
          {"-rb", "t"},
          {{"sub/x", ""}},
          255,
          "",
          cannot_open("T.FRB"),
          {}},
         [](const scratch& f) { make_link(f, "T.FRB", "sub/"); }},
        {{"a link to a folder, by a name that ends with a slash, reading",
          {"-pb", "t"},
          {{"sub/x", ""}},
          255,
          "",
          cannot_open("T.FRB"),
          {}},
         [](const scratch& f) { make_link(f, "T.FRB", "sub/"); }},
        {{"a link that makes the longest path there is",
          {"-pb", "l/t"},
          {{"sub/T.FRB", PATCH}},
          0,
          patched("L/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [fits](const scratch& f) { make_link(f, "L", fits); }},
        {{"a link that makes a path one byte longer",
          {"-pb", "l/t"},
          {{"sub/T.FRB", PATCH}},
          255,
          "",
          cannot_open("L/T.FRB"),
          {}},
         [over](const scratch& f) { make_link(f, "L", over); }},
        {{"a link in a folder that makes the longest path there is",
          {"-pb", "sub/l/t"},
          {{"sub/sub2/T.FRB", PATCH}},
          0,
          patched("SUB/L/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [in_sub](const scratch& f) { make_link(f, "sub/L", in_sub); }},
        {{"a link in a folder that makes a path one byte longer",
          {"-pb", "sub/l/t"},
          {{"sub/sub2/T.FRB", PATCH}},
          255,
          "",
          cannot_open("SUB/L/T.FRB"),
          {}},
         [in_sub](const scratch& f) { make_link(f, "sub/L", in_sub + "/"); }},
        {{"the longest link there is, to the file",
          {"-pb", "t"},
          {{"real.frb", PATCH}},
          0,
          patched("T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [to_file](const scratch& f) { make_link(f, "T.FRB", to_file); }},
        {{"the longest link there is, before a long name",
          {"-pb", "l/" + long_name},
          {{"sub/x", ""}},
          255,
          "",
          cannot_open("L/" + std::string(200, 'N') + ".FRB"),
          {}},
         [longest](const scratch& f) { make_link(f, "L", longest); }},
    };
    check_paths(rows, std::size(rows));
}

// In a sticky folder that anyone may write, a link that neither the user
// nor the folder's owner made is not followed: the folder that holds the
// link decides, not the one the run started in.
TEST(Paths, LinksInSharedFoldersBelow)
{
    SKIP_IF_LAUNCHED("POSIX owners of symbolic links");
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const uid_t other = 4242;  // no one's: a link may belong to any number
    // Makes a folder of the given mode with a link in it that belongs to the other user, while the
    // folder stays with the user who runs the test. The link leads one level up, to the patch.
    auto planted = [other](const std::string& folder, mode_t mode) {
        return [=](const scratch& f) {
            make_folder(f, folder, mode);
            std::string link = f.path(folder + "/T.FRB");
            make_link(f, folder + "/T.FRB", "../real.frb");
            // lchown() changes the owner of the link itself; chown() would follow it and give away
            // real.frb instead.
            if (::lchown(link.c_str(), other, other) != 0)
                throw std::runtime_error("lchown failed");
        };
    };
    // Here the top folder is the shared one and the link stands in "mine", mode 0755. A check made
    // on the starting folder would refuse it.
    auto in_shared = [planted](const scratch& f) {
        if (::chmod(f.dir.c_str(), 01777) != 0)
            throw std::runtime_error("chmod failed");
        planted("mine", 0755)(f);
    };
    // A refusal takes all of it at once: sticky, writable by anyone, and a link whose owner is
    // neither the user nor the folder's owner. Only the first row has all of these; each of the
    // others lacks one in the folder of the link and so is followed.
    const path_case rows[] = {
        {{"a shared folder below a folder of one's own",
          {"-pb", "shared/t"},
          {{"real.frb", PATCH}},
          255,
          "",
          cannot_open("SHARED/T.FRB"),
          {}},
         planted("shared", 01777)},
        {{"a folder of one's own below a shared one",
          {"-pb", "mine/t"},
          {{"real.frb", PATCH}},
          0,
          patched("MINE/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         in_shared},
        {{"a shared folder of another user, with a link of one's own",
          {"-pb", "theirs/t"},
          {{"real.frb", PATCH}},
          0,
          patched("THEIRS/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         [other](const scratch& f) {
             make_folder(f, "theirs", 01777);
             // This link stays the user's own, which is enough to have it followed although the
             // folder goes to someone else below.
             make_link(f, "theirs/T.FRB", "../real.frb");
             if (::chown(f.path("theirs").c_str(), other, other) != 0)
                 throw std::runtime_error("chown failed");
         }},
        {{"a folder anyone may write that is not sticky",
          {"-pb", "open/t"},
          {{"real.frb", PATCH}},
          0,
          patched("OPEN/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         planted("open", 0777)},
        {{"a sticky folder that only its owner may write",
          {"-pb", "sticky/t"},
          {{"real.frb", PATCH}},
          0,
          patched("STICKY/T.FRB"),
          "",
          {{"doom.exe", PATCHED}}},
         planted("sticky", 01755)},
    };
    check_paths(rows, std::size(rows));
}

// A patch file that is the game file is refused before anything is locked,
// so another run that reads the game file meanwhile holds nothing up.
TEST(Paths, GameFileRefusedWithoutWaiting)
{
    SKIP_UNDER_WINE("a lock held by the test is POSIX's flock");
    scratch folder;
    folder.write("doom.exe", fixture_game_file());
    // Both extensions lead to the game file, since -rb writes a .FRB and -e a .FRT.
    for (const char* name : {"T.FRB", "T.FRT"})
        ASSERT_EQ(::symlink("doom.exe", folder.path(name).c_str()), 0);
    // O_CLOEXEC keeps the descriptor out of the program under test. The lock belongs to the open
    // file, so a run that inherited it would share the lock instead of meeting it.
    int reader = ::open(folder.path("doom.exe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A shared lock, as a reader holds it, is enough to keep an exclusive one waiting.
    ASSERT_EQ(::flock(reader, LOCK_SH), 0);
    // A run that does wait is ended by SIGALRM after 10 seconds, so it fails the check of its
    // status, with the signal in the message, and the test does not hang.
    run_setup bounded;
    // Waiting would take it to its end.
    bounded.in_child = [] { ::alarm(10); };
    const std::pair<std::vector<std::string>, std::string> runs[] = {
        {{"-rb", "t"}, "T.FRB"},
        {{"-e", "t", "0", "5"}, "T.FRT"},
    };
    for (const auto& [args, name] : runs) {
        SCOPED_TRACE(args[0]);
        run_result r = run_quillorn(folder, args, bounded);
        EXPECT_EQ(r.status, 255) << "signal " << r.signal;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, is_game_file(name));
    }
    EXPECT_EQ(folder.read("doom.exe"), fixture_game_file());
    ::close(reader);
}

// Only a regular file has a journal: a name beside a folder that looks
// like one is not its journal, and reading leaves it alone.
TEST(Paths, JournalBesideAFolderIsNoOnes)
{
    // The file "x" inside makes SUB/T.FRT a folder. The error expected is the plain one for a name
    // that cannot be opened, with no word of the junk beside it.
    const std::string junk = "not a journal";
    check_case({"a folder",
                {"-pt", "sub/t"},
                {{"sub/T.FRT/x", ""}, {"sub/T.FRT-journal", junk}},
                255,
                "",
                cannot_open("SUB/T.FRT"),
                {}});
}
