// What the files on the disk go through: a file system with no room left,
// symbolic links and permission bits, other runs on the same files, and a
// game file replaced while a run works on it.
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "e2e_journal.h"
#include "e2e_safety.h"
#include "e2e_texts.h"
#include "game_fixture.h"
#include "game_layout.h"

namespace {

// A small file system mounted on the folder FULL of a scratch folder, and
// unmounted at the end of its scope.
struct small_disk {
    std::string dir;
    bool mounted = false;

    explicit small_disk(const scratch& folder) : dir(folder.path("FULL"))
    {
        mounted = ::mkdir(dir.c_str(), 0755) == 0 &&
                  ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~small_disk()
    {
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    // Takes all the room but one page.
    bool fill() const
    {
        std::string path = dir + "/FILLER";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string page(4096, '#');
        off_t size = 0;
        while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0)
            size += static_cast<off_t>(page.size());
        bool full = fd >= 0 && errno == ENOSPC && size >= 4096 &&
                    ::ftruncate(fd, size - 4096) == 0;
        return ::close(fd) == 0 && full;
    }
};

// An overlay mounted on the folder `on`, from layers in `layers`: the lower
// one a small file system of its own, holding the game file and `lower`,
// the upper one on the disk of the scratch folders, holding `upper`. Both
// are unmounted at the end of its scope.
struct overlay {
    std::string on;
    std::string lower;
    bool lower_mounted = false;
    bool mounted = false;

    overlay(const scratch& layers, const std::string& folder,
            const file_map& in_lower, const file_map& in_upper)
        : on(folder), lower(layers.path("lower"))
    {
        for (const char* dir : {"lower", "upper", "work"})
            if (::mkdir(layers.path(dir).c_str(), 0755) != 0)
                return;
        lower_mounted =
            ::mount("tmpfs", lower.c_str(), "tmpfs", 0, "size=2m") == 0;
        if (!lower_mounted)
            return;
        layers.write("lower/doom.exe", fixture_game_file());
        for (const auto& [name, bytes] : in_lower)
            layers.write("lower/" + name, bytes);
        for (const auto& [name, bytes] : in_upper)
            layers.write("upper/" + name, bytes);
        std::string options = "lowerdir=" + lower +
                              ",upperdir=" + layers.path("upper") +
                              ",workdir=" + layers.path("work");
        mounted =
            ::mount("overlay", on.c_str(), "overlay", 0, options.c_str()) == 0;
    }
    ~overlay()
    {
        if (mounted)
            ::umount2(on.c_str(), MNT_DETACH);
        if (lower_mounted)
            ::umount2(lower.c_str(), MNT_DETACH);
    }
    overlay(const overlay&) = delete;
    overlay& operator=(const overlay&) = delete;
};

}  // namespace

TEST(FullDisk, KeepsTheOldFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string text = "write_text_file";
    const std::string bin = "write_bin_file";
    struct row {
        args_list args;
        file_map before;  // FULL/ names lie on the full file system
        std::string err;
    };
    const row rows[] = {
        {{"-rt", "full/t"},
         {{"FULL/T.FRT", OLD_TEXT}},
         cannot_write(text, "FULL/T.FRT")},
        {{"-rb", "full/t"},
         {{"FULL/T.FRB", "old"}},
         cannot_write(bin, "FULL/T.FRB")},
        {{"-ct", "t", "full/u"},
         {{"T.FRT", TEXT_PATCH}, {"FULL/U.FRB", "old"}},
         cannot_write(bin, "FULL/U.FRB")},
        {{"-cb", "u", "full/t"},
         {{"U.FRB", bin_file(flipped_table())}, {"FULL/T.FRT", OLD_TEXT}},
         cannot_write(text, "FULL/T.FRT")},
        {{"-e", "full/t", "0", "511"},
         {{"FULL/T.FRT", OLD_TEXT}},
         cannot_write(text, "FULL/T.FRT")},
        // FULL/MINE.FRT is a link to a file that is not there.
        {{"-rt", "full/mine"}, {}, cannot_write(text, "FULL/MINE.FRT")},
        {{"-e", "full/mine", "0", "511"},
         {},
         cannot_write(text, "FULL/MINE.FRT")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        scratch folder;
        small_disk disk(folder);
        if (!disk.mounted)
            GTEST_SKIP() << "cannot mount a small file system here";
        fill(folder, r.before);
        make_link("target.frt", folder.path("FULL/MINE.FRT"));
        ASSERT_TRUE(disk.fill());
        file_map before = folder_tree(folder.dir);
        run_result run = run_quillorn(folder, r.args);
        EXPECT_EQ(run.status, 255) << "signal " << run.signal;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, r.err);
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), before));
    }
}

// A file mounted over its name from a roomy disk, in a folder on a full
// one: no rename can replace it, so it is written in place, and the full
// disk needs room only for the journal of its few old bytes, not for a
// whole new file.
TEST(FullDisk, FileMountedFromElsewhereIsWrittenInPlace)
{
    SKIP_IF_LAUNCHED("only Linux's statx tells a file mounted over its name");
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const args_list runs[] = {
        {"-rt", "full/t"}, {"-e", "full/t", "0", "511"}, {"-rb", "full/t"}};
    for (const args_list& args : runs) {
        SCOPED_TRACE(args[0]);
        const std::string name = args[0] == "-rb" ? "T.FRB" : "T.FRT";
        outcome plain = run_in_folder({{"FULL/" + name, OLD_TEXT}}, args);
        scratch folder;
        small_disk disk(folder);
        if (!disk.mounted)
            GTEST_SKIP() << "cannot mount a small file system here";
        fill(folder, {{"FULL/" + name, ""}, {"SOURCE", OLD_TEXT}});
        std::string over = folder.path("FULL/" + name);
        ASSERT_EQ(::mount(folder.path("SOURCE").c_str(), over.c_str(), nullptr,
                          MS_BIND, nullptr),
                  0);
        ASSERT_TRUE(disk.fill());
        run_result run = run_quillorn(folder, args);
        (void)::umount2(over.c_str(), MNT_DETACH);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, plain.result.out);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(folder.read("SOURCE") == plain.tree["FULL/" + name])
            << "the mounted file is not what a plain run writes";
        EXPECT_EQ(folder.read("FULL/" + name), "");
        EXPECT_EQ(folder.files().size(), 4U) << "a file left beside it";
    }
}

// A journal on a file system that keeps no inode generation (tmpfs) names
// its file with a generation of 0, whichever run wrote it: the next run
// finds it and puts the file back.
TEST(Tmpfs, JournalWithoutAGenerationIsFound)
{
    SKIP_IF_LAUNCHED("a journal made here names a POSIX file");
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    scratch folder;
    small_disk disk(folder);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small file system here";
    fill(folder, {{"FULL/T.FRT", "half new"}});
    const std::string journal = journal_at(folder, "FULL/T.FRT");
    folder.write(journal, journal_of(folder.path("FULL/T.FRT"),
                                     TEXT_PATCH.size(), 0, TEXT_PATCH));
    run_result run = run_quillorn(folder, {"-pt", "full/t"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, patched("FULL/T.FRT"));
    EXPECT_EQ(run.err, undone("FULL/T.FRT"));
    EXPECT_EQ(folder.read("FULL/T.FRT"), TEXT_PATCH);
    EXPECT_FALSE(folder.exists(journal));
}

// In an overlay whose layers lie on two file systems, each file shows the
// device of its layer, not that of its folder; it is not mounted over its
// name for all that, and is replaced by a new file as anywhere else.
TEST(Overlay, FileIsReplaced)
{
    SKIP_IF_LAUNCHED("the file a rename leaves is told by POSIX's inodes");
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting an overlay needs root";
    const std::string text = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    for (bool upper : {false, true}) {
        SCOPED_TRACE(upper ? "T.FRT in the upper layer" : "in the lower one");
        scratch layers;
        scratch merged;
        const file_map old = {{"T.FRT", OLD_TEXT}};
        overlay o(layers, merged.dir, upper ? file_map{} : old,
                  upper ? old : file_map{});
        if (!o.mounted)
            GTEST_SKIP() << "cannot mount an overlay here";
        struct stat was {};
        ASSERT_EQ(::stat(merged.path("T.FRT").c_str(), &was), 0);
        run_result r = run_quillorn(merged, {"-rt", "t"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, retrieved("T.FRT"));
        EXPECT_EQ(r.err, "");
        struct stat now {};
        ASSERT_EQ(::stat(merged.path("T.FRT").c_str(), &now), 0);
        EXPECT_FALSE(now.st_dev == was.st_dev && now.st_ino == was.st_ino)
            << "written in place";
        EXPECT_TRUE(
            same_tree(folder_tree(merged.dir),
                      {{"doom.exe", fixture_game_file()}, {"T.FRT", text}}));
    }
}

TEST(Link, TargetIsWrittenAndKeepsItsMode)
{
    SKIP_UNDER_WINE("symbolic links followed and permission bits kept are "
                    "POSIX's");
    struct row {
        args_list args;
        std::string name;    // the name given, a symbolic link unless target
        std::string target;  // where it leads, from the folder
        std::optional<std::string> old;  // the target's bytes before
        // Its permission bits before; 0 where it is new, and gets those a
        // new file gets, 0666 less the umask.
        mode_t mode;
    };
    const mode_t umask = ::umask(0);
    ::umask(umask);
    const row rows[] = {
        {{"-rt", "mine"}, "MINE.FRT", "target.frt", std::nullopt, 0},
        {{"-e", "mine", "0", "5"}, "MINE.FRT", "target.frt", std::nullopt, 0},
        {{"-rb", "link"}, "LINK.FRB", "sub/real.frb", "old", 0600},
        {{"-e", "link", "0", "5"}, "LINK.FRT", "sub/real.frt", OLD_TEXT, 0640},
        {{"-rt", "t"}, "T.FRT", "T.FRT", OLD_TEXT, 0640},
        {{"-e", "t", "0", "5"}, "T.FRT", "T.FRT", OLD_TEXT, 0640},
        {{"-cb", "u", "t"}, "T.FRT", "T.FRT", OLD_TEXT, 0604},
        {{"-rb", "t"}, "T.FRB", "T.FRB", "old", 0705},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " onto " + r.name + " -> " + r.target);
        file_map plain_before = {{"U.FRB", bin_file(flipped_table())}};
        if (r.old)
            plain_before[r.name] = *r.old;
        outcome plain = run_in_folder(plain_before, r.args);
        ASSERT_EQ(plain.result.status, 0) << plain.result.err;

        scratch folder;
        fill(folder, {{"U.FRB", bin_file(flipped_table())}});
        ASSERT_EQ(::mkdir(folder.path("sub").c_str(), 0755), 0);
        if (r.old)
            folder.write(r.target, *r.old);
        if (r.mode != 0) {
            ASSERT_EQ(::chmod(folder.path(r.target).c_str(), r.mode), 0);
        }
        if (r.name != r.target)
            make_link(r.target, folder.path(r.name));
        file_map expected = folder_tree(folder.dir);
        expected[r.target] = plain.tree[r.name];
        run_result run = run_quillorn(folder, r.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, plain.result.out);
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected));
        struct stat st {};
        mode_t want = r.mode != 0 ? r.mode : 0666 & ~umask;
        if ((r.mode != 0 || !launched()) &&
            ::stat(folder.path(r.target).c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 07777, want) << std::oct << st.st_mode;
        }
    }
}

// A file in a sub-folder, spelt there in another case, is replaced as one in
// the current folder is: a new file takes its name, the old one keeps its
// bytes for whoever still holds it, and no temporary file stays beside it.
TEST(SubFolder, FileIsReplacedAsInTheCurrentOne)
{
    SKIP_UNDER_WINE("the file a rename leaves is told by POSIX's inodes, "
                    "which Windows does not promise");
    const std::string bin = bin_file(flipped_table());
    struct row {
        args_list args;
        file_map before;
        std::string file;  // the one written
        std::string out;
    };
    // The rows with their files in `typed` as the command line has it, on
    // the disk in `disk`, in messages in `shown`.
    auto rows = [&bin](const std::string& typed, const std::string& disk,
                       const std::string& shown) {
        const std::string t = disk + "T.FRT";
        return std::vector<row>{
            {{"-rt", typed + "t"},
             {{t, OLD_TEXT}},
             t,
             retrieved(shown + "T.FRT")},
            {{"-cb", typed + "b", typed + "t"},
             {{disk + "B.FRB", bin}, {t, OLD_TEXT}},
             t,
             converted_to_text(shown + "B.FRB", shown + "T.FRT")},
            {{"-e", typed + "t", "0", "5"},
             {{t, OLD_TEXT}},
             t,
             appended(0, 5, shown + "T.FRT")},
        };
    };
    const std::vector<row> here = rows("", "", "");
    for (const auto& [typed, disk, shown] :
         {std::array<std::string, 3>{"", "", ""},
          std::array<std::string, 3>{"sub/", "Sub/", "SUB/"}})
        for (std::size_t i = 0; i < here.size(); ++i) {
            const row r = rows(typed, disk, shown)[i];
            SCOPED_TRACE(r.args[0] + " " + r.args[1]);
            const std::string want =
                run_in_folder(here[i].before, here[i].args).tree[here[i].file];
            ASSERT_NE(want, OLD_TEXT);
            scratch folder;
            fill(folder, r.before);
            std::string path = folder.path(r.file);
            int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            struct stat was {};
            ASSERT_EQ(::fstat(held, &was), 0);
            run_result run = run_quillorn(folder, r.args);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, r.out);
            EXPECT_EQ(run.err, "");
            file_map expected = tree_before(r.before);
            expected[r.file] = want;
            EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected));
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            EXPECT_NE(now.st_ino, was.st_ino) << "written in place";
            struct stat old {};
            ASSERT_EQ(::fstat(held, &old), 0);
            EXPECT_EQ(old.st_nlink, 0U) << "the old file kept a name";
            std::string kept(OLD_TEXT.size() + 1, '\0');
            ssize_t got = ::pread(held, kept.data(), kept.size(), 0);
            kept.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            EXPECT_EQ(kept, OLD_TEXT) << "the old file lost its bytes";
            ::close(held);
        }
}

// A symbolic link is followed wherever it leads: down into a folder or up
// out of one, by a relative or an absolute path, shorter or longer than its
// own name, or to another link. What is read or written is the file at the
// end, the link stays a link, and the messages give the name as typed.
TEST(Link, FollowedWhereverItLeads)
{
    SKIP_UNDER_WINE("symbolic links followed are POSIX's");
    const std::string text =
        crlf(TEXT_HEADER + "$4\n1 2 3 4 5 6 7\n$511\n9 9 9 9 9 9 9\n");
    const std::string text_table =
        table_with(fixture_table(),
                   {{4, {1, 2, 3, 4, 5, 6, 7}}, {511, {9, 9, 9, 9, 9, 9, 9}}});
    const std::string text_bin =
        bin_file(table_with(zero_table(), {{4, {1, 2, 3, 4, 5, 6, 7}},
                                           {511, {9, 9, 9, 9, 9, 9, 9}}}));
    const std::string bin = bin_file(flipped_table());
    const std::string whole = run_in_folder({}, {"-rt", "t"}).tree["T.FRT"];
    const std::string flipped_text =
        run_in_folder({{"B.FRB", bin}}, {"-cb", "b", "t"}).tree["T.FRT"];
    const std::string range =
        run_in_folder({}, {"-e", "t", "2", "3"}).tree["T.FRT"];
    const std::string game = fixture_game_file();
    struct link_case {
        e2e_case row;
        // Each link and what it holds; a target that begins with "/" is
        // made absolute, from the scratch folder.
        std::vector<std::pair<std::string, std::string>> links;
    };
    const link_case rows[] = {
        // Reading.
        {{"-pt into a folder, longer",
          {"-pt", "l"},
          {{"sub/x.frt", text}},
          0,
          patched("L.FRT"),
          "",
          {{"doom.exe", game_with_table(text_table)}}},
         {{"L.FRT", "sub/x.frt"}}},
        {{"-pb out of a folder",
          {"-pb", "sub/l"},
          {{"y.frb", bin}, {"sub/z", ""}},
          0,
          patched("SUB/L.FRB"),
          "",
          {{"doom.exe", game_with_table(flipped_table())}}},
         {{"sub/L.FRB", "../y.frb"}}},
        {{"-pb absolute",
          {"-pb", "a"},
          {{"sub/deep/far.frb", bin}},
          0,
          patched("A.FRB"),
          "",
          {{"doom.exe", game_with_table(flipped_table())}}},
         {{"A.FRB", "/sub/deep/far.frb"}}},
        {{"-ct through two links, shorter",
          {"-ct", "chained", "u"},
          {{"e", text}, {"sub/z", ""}},
          0,
          converted_to_binary("CHAINED.FRT", "U.FRB"),
          "",
          {{"U.FRB", text_bin}}},
         {{"CHAINED.FRT", "sub/b"}, {"sub/b", "../e"}}},
        {{"-pt through a folder link, shorter",
          {"-pt", "longfolder/t"},
          {{"s/T.FRT", text}},
          0,
          patched("LONGFOLDER/T.FRT"),
          "",
          {{"doom.exe", game_with_table(text_table)}}},
         {{"LONGFOLDER", "s"}}},
        {{"-pt to nothing",
          {"-pt", "l"},
          {{"sub/z", ""}},
          255,
          "",
          cannot_open("L.FRT"),
          {}},
         {{"L.FRT", "sub/none.frt"}}},
        // Writing.
        {{"-rt into a folder, longer",
          {"-rt", "l"},
          {{"sub/x.frt", OLD_TEXT}},
          0,
          retrieved("L.FRT"),
          "",
          {{"sub/x.frt", whole}}},
         {{"L.FRT", "sub/x.frt"}}},
        {{"-rb out of a folder",
          {"-rb", "sub/l"},
          {{"y.frb", "old"}, {"sub/z", ""}},
          0,
          retrieved("SUB/L.FRB"),
          "",
          {{"y.frb", bin_file(fixture_table())}}},
         {{"sub/L.FRB", "../y.frb"}}},
        {{"-e absolute",
          {"-e", "a", "2", "3"},
          {{"sub/deep/far.frt", OLD_TEXT}},
          0,
          appended(2, 3, "A.FRT"),
          "",
          {{"sub/deep/far.frt", OLD_TEXT + range}}},
         {{"A.FRT", "/sub/deep/far.frt"}}},
        {{"-e through two links, shorter",
          {"-e", "chained", "2", "3"},
          {{"e", OLD_TEXT}, {"sub/z", ""}},
          0,
          appended(2, 3, "CHAINED.FRT"),
          "",
          {{"e", OLD_TEXT + range}}},
         {{"CHAINED.FRT", "sub/b"}, {"sub/b", "../e"}}},
        {{"-cb through two links to nothing",
          {"-cb", "b", "chained"},
          {{"B.FRB", bin}, {"sub/z", ""}},
          0,
          converted_to_text("B.FRB", "CHAINED.FRT"),
          "",
          {{"made", flipped_text}}},
         {{"CHAINED.FRT", "sub/b"}, {"sub/b", "/made"}}},
        {{"-rt through a folder link, longer",
          {"-rt", "d/t"},
          {{"sub/deep/T.FRT", OLD_TEXT}},
          0,
          retrieved("D/T.FRT"),
          "",
          {{"sub/deep/T.FRT", whole}}},
         {{"D", "sub/deep"}}},
        {{"-e through an absolute folder link",
          {"-e", "abs/t", "2", "3"},
          {{"sub/deep/T.FRT", OLD_TEXT}},
          0,
          appended(2, 3, "ABS/T.FRT"),
          "",
          {{"sub/deep/T.FRT", OLD_TEXT + range}}},
         {{"ABS", "/sub/deep"}}},
        // The game file.
        {{"game file a link, read",
          {"-rt", "t"},
          {{"sub/DOOM-1.2.EXE", game}},
          0,
          retrieved("T.FRT"),
          "",
          {{"T.FRT", whole}}},
         {{"doom.exe", "sub/DOOM-1.2.EXE"}}},
        {{"game file a link, patched",
          {"-pb", "b"},
          {{"sub/DOOM-1.2.EXE", game}, {"B.FRB", bin}},
          0,
          patched("B.FRB"),
          "",
          {{"sub/DOOM-1.2.EXE", game_with_table(flipped_table())}}},
         {{"doom.exe", "sub/DOOM-1.2.EXE"}}},
        {{"game file two links, patched",
          {"-pt", "t"},
          {{"g", game}, {"T.FRT", text}, {"sub/z", ""}},
          0,
          patched("T.FRT"),
          "",
          {{"g", game_with_table(text_table)}}},
         {{"doom.exe", "sub/game"}, {"sub/game", "/g"}}},
    };
    for (const link_case& c : rows) {
        SCOPED_TRACE(c.row.name);
        scratch folder;
        bool game = c.links[0].first != "doom.exe";
        if (game)
            fill(folder, c.row.before);
        else
            for (const auto& [name, bytes] : c.row.before)
                folder.write(name, bytes);
        for (const auto& [name, target] : c.links)
            make_link(target[0] == '/' ? folder.dir + target : target,
                      folder.path(name));
        file_map expected = folder_tree(folder.dir);
        run_result run = run_quillorn(folder, c.row.args);
        EXPECT_EQ(run.status, c.row.status);
        EXPECT_EQ(run.out, c.row.out);
        EXPECT_EQ(run.err, c.row.err);
        for (const auto& [name, bytes] : c.row.after)
            expected[name] = *bytes;
        EXPECT_TRUE(same_tree(folder_tree(folder.dir), expected));
    }
}

// A condensed text patch that sets each field of entries `first` to `last`
// to a value made from `base`, and those entries into `table`.
static std::string patch_text(int first, int last, std::uint32_t base,
                              std::string& table)
{
    std::string text = TEXT_HEADER;
    std::map<int, entry_values> entries;
    for (int n = first; n <= last; ++n) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely on "$" + s.
        text += '$';
        text += std::to_string(n);
        text += '\n';
        for (int f = 0; f < GAME_FIELDS; ++f) {
            entries[n][f] = base + static_cast<std::uint32_t>(n * 8 + f);
            text += std::to_string(entries[n][f]) + " ";
        }
        text += "\n\n";
    }
    table = table_with(table, entries);
    return crlf(text);
}

// Opens the FIFO `name` of `folder` at both ends, so that a run reading it
// waits until the test writes and closes it.
static int make_fifo(const scratch& folder, const std::string& name)
{
    if (::mkfifo(folder.path(name).c_str(), 0600) != 0)
        return -1;
    return ::open(folder.path(name).c_str(), O_RDWR | O_CLOEXEC);
}

static bool feed_and_close(int fifo, const std::string& bytes)
{
    bool fed = ::write(fifo, bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size());
    return ::close(fifo) == 0 && fed;
}

// These hold a run on a FIFO and watch it in /proc open the file.
static const char* const HELD_BY_A_FIFO =
    "a FIFO holds the run up, and /proc shows the Linux program's files";

// Emscripten's flock() only pretends, and Node opens a FIFO only once its
// writer has come.
static const char* const NO_LOCK_UNDER_NODE =
    "under Node the program takes no lock, and a FIFO holds up its open";

static run_setup time_limited()
{
    run_setup setup;
    setup.in_child = [] { ::alarm(10); };
    return setup;
}

TEST(SharedFile, PatchRunsTakeTurns)
{
    SKIP_UNDER_WINE(HELD_BY_A_FIFO);
    SKIP_UNDER_NODE(NO_LOCK_UNDER_NODE);
    std::string table = fixture_table();
    std::string first = patch_text(0, 255, 1000000, table);
    std::string second = patch_text(256, 511, 2000000, table);
    scratch folder;
    fill(folder, {{"B.FRT", second}});
    int fifo = make_fifo(folder, "A.FRT");
    ASSERT_GE(fifo, 0);
    background_run a;
    background_run b;
    start_quillorn(a, folder, {"-pt", "a"}, time_limited());
    ASSERT_TRUE(wait_until_open(a.pid, folder.path("A.FRT")));
    start_quillorn(b, folder, {"-pt", "b"}, time_limited());
    // The first run reads its patch before it locks the game file, so the
    // second one patches it meanwhile.
    run_result rb = finish(b);
    ASSERT_TRUE(feed_and_close(fifo, first));
    run_result ra = finish(a);
    EXPECT_EQ(ra.status, 0) << ra.err << "signal " << ra.signal;
    EXPECT_EQ(rb.status, 0) << rb.err << "signal " << rb.signal;
    EXPECT_TRUE(same_tree(folder_tree(folder.dir),
                          {{"doom.exe", game_with_table(table)},
                           {"A.FRT|", ""},
                           {"B.FRT", second}}));
}

TEST(SharedFile, AppendingRunsKeepBothRanges)
{
    SKIP_UNDER_NODE(NO_LOCK_UNDER_NODE);
    const args_list standard = {"-e", "t", "0", "511"};
    const args_list condensed = {"-e", "t", "0", "511", "-con"};
    std::string one = run_in_folder({}, standard).tree["T.FRT"];
    std::string other = run_in_folder({}, condensed).tree["T.FRT"];
    ASSERT_NE(one, other);
    for (int round = 0; round < 16; ++round) {
        bool exists = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) +
                     (exists ? ", onto a file" : ", no file before"));
        std::string old = exists ? OLD_TEXT : "";
        scratch folder;
        fill(folder, exists ? file_map{{"T.FRT", OLD_TEXT}} : file_map{});
        background_run a;
        background_run b;
        start_quillorn(a, folder, standard, time_limited());
        start_quillorn(b, folder, condensed, time_limited());
        run_result ra = finish(a);
        run_result rb = finish(b);
        EXPECT_EQ(ra.status, 0) << ra.err << "signal " << ra.signal;
        EXPECT_EQ(rb.status, 0) << rb.err << "signal " << rb.signal;
        file_map tree = folder_tree(folder.dir);
        std::string got = tree["T.FRT"];
        EXPECT_TRUE(got == old + one + other || got == old + other + one)
            << got.size() << " bytes, expected " << (old + one + other).size();
        tree.erase("T.FRT");
        EXPECT_TRUE(same_tree(tree, {{"doom.exe", fixture_game_file()}}));
    }
}

TEST(SharedFile, PatchWritesTheGameFileItChecked)
{
    SKIP_UNDER_WINE(HELD_BY_A_FIFO);
    SKIP_UNDER_NODE(NO_LOCK_UNDER_NODE);
    std::string patched =
        run_in_folder({{"T.FRT", TEXT_PATCH}}, {"-pt", "t"}).tree["doom.exe"];
    ASSERT_NE(patched, fixture_game_file());
    scratch folder;
    fill(folder, {});
    int fifo = make_fifo(folder, "T.FRT");
    ASSERT_GE(fifo, 0);
    background_run run;
    start_quillorn(run, folder, {"-pt", "t"}, time_limited());
    ASSERT_TRUE(wait_until_open(run.pid, folder.path("T.FRT")));
    ASSERT_EQ(::rename(folder.path("doom.exe").c_str(),
                       folder.path("OLD.EXE").c_str()),
              0);
    folder.write("doom.exe", fixture_game_file());
    ASSERT_TRUE(feed_and_close(fifo, TEXT_PATCH));
    run_result r = finish(run);
    EXPECT_EQ(r.status, 0) << r.err << "signal " << r.signal;
    EXPECT_TRUE(
        same_tree(folder_tree(folder.dir), {{"OLD.EXE", patched},
                                            {"doom.exe", fixture_game_file()},
                                            {"T.FRT|", ""}}));
}

// A rewrite racing an append: either runs after the other, so the file
// ends as the rewrite alone or the rewrite with the range after it, never
// as the old file with the range.
TEST(SharedFile, RewriteAndAppendLoseNeitherUpdate)
{
    SKIP_UNDER_NODE(NO_LOCK_UNDER_NODE);
    const std::string bin = bin_file(reversed_table());
    const file_map before = {{"APP.FRT", OLD_TEXT}, {"IN.FRB", bin}};
    std::string rewrite =
        run_in_folder(before, {"-cb", "in", "app"}).tree["APP.FRT"];
    std::string range = run_in_folder({{"APP.FRT", rewrite}, {"IN.FRB", bin}},
                                      {"-e", "app", "7", "7"})
                            .tree["APP.FRT"]
                            .substr(rewrite.size());
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch folder;
        fill(folder, before);
        background_run a;
        background_run b;
        start_quillorn(a, folder, {"-e", "app", "7", "7"}, time_limited());
        start_quillorn(b, folder, {"-cb", "in", "app"}, time_limited());
        run_result ra = finish(a);
        run_result rb = finish(b);
        std::string got = folder.read("APP.FRT");
        // Wine at times refuses to open a file while another process
        // replaces it: that run fails and says so, and the other's work
        // stands alone.
        if (under_wine() && (ra.status == 255) != (rb.status == 255)) {
            const run_result& failed = ra.status == 255 ? ra : rb;
            EXPECT_NE(failed.err.find("Cannot "), std::string::npos)
                << failed.err;
            EXPECT_EQ(got, ra.status == 255 ? rewrite : OLD_TEXT + range);
            EXPECT_EQ(folder.files().size(), 3U) << "a stray file";
            continue;
        }
        EXPECT_EQ(ra.status, 0) << ra.err << "signal " << ra.signal;
        EXPECT_EQ(rb.status, 0) << rb.err << "signal " << rb.signal;
        EXPECT_TRUE(got == rewrite || got == rewrite + range)
            << (got == OLD_TEXT + range ? "the rewrite was lost"
                                        : "neither order");
        EXPECT_EQ(folder.files().size(), 3U) << "a stray file";
    }
}

// A run that waits for another's lock says so, once, and then does its
// work.
TEST(SharedFile, WaitingRunSaysWhomItWaitsFor)
{
    SKIP_UNDER_WINE("the test's lock is a Linux one, which Wine does not see");
    SKIP_UNDER_NODE(NO_LOCK_UNDER_NODE);
    scratch folder;
    fill(folder, {});
    int held = ::open(folder.path("doom.exe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    background_run reader;
    start_quillorn(reader, folder, {"-rt", "t"}, time_limited());
    // It waits in the kernel only once it has found the lock taken for a
    // while, and said so.
    EXPECT_TRUE(wait_until_blocked(reader.pid, folder.path("doom.exe")));
    ASSERT_EQ(::close(held), 0);
    run_result rr = finish(reader);
    EXPECT_EQ(rr.status, 0) << rr.err << "signal " << rr.signal;
    EXPECT_EQ(rr.out, retrieved("T.FRT"));
    EXPECT_EQ(rr.err,
              "WARNING: Waiting for another run to finish with doom.exe\n");
}

// Patch files are read under a shared lock too, so a read waits for the
// run that writes the file.
TEST(SharedFile, PatchFileReadsWaitForTheLock)
{
    SKIP_UNDER_WINE("the test's lock is a Linux one, which Wine does not see");
    SKIP_UNDER_NODE(NO_LOCK_UNDER_NODE);
    struct read_case {
        std::vector<std::string> args;
        std::string held;
        std::string out;
    };
    const read_case rows[] = {
        {{"-ct", "t", "b"}, "T.FRT", converted_to_binary("T.FRT", "B.FRB")},
        {{"-pb", "t"}, "T.FRB", patched("T.FRB")},
    };
    for (const read_case& row : rows) {
        SCOPED_TRACE(row.held);
        scratch folder;
        fill(folder,
             {{"T.FRT", TEXT_PATCH}, {"T.FRB", bin_file(zero_table())}});
        held_lock lock(folder.path(row.held));
        background_run run;
        start_quillorn(run, folder, row.args, time_limited());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        lock.release();
        run_result r = finish(run);
        EXPECT_EQ(r.status, 0) << r.err << "signal " << r.signal;
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "WARNING: Waiting for another run to finish with " +
                             row.held + "\n");
    }
}

// A text file that is a pipe is read without a lock: no other run waits
// on a pipe, and a lock that someone holds on it does not hold a read up.
// Nor is its journal looked for: one named for it is none of the run's.
TEST(SharedFile, TextFromAFifoTakesNoLock)
{
    SKIP_IF_LAUNCHED(HELD_BY_A_FIFO);
    scratch folder;
    fill(folder, {});
    int fifo = make_fifo(folder, "T.FRT");
    ASSERT_GE(fifo, 0);
    const std::string journal = journal_name(folder.path("T.FRT"));
    const std::string bytes = journal_of(folder.path("T.FRT"), 5, 0, "whole");
    folder.write(journal, bytes);
    int held =
        ::open(folder.path("T.FRT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    background_run run;
    start_quillorn(run, folder, {"-ct", "t", "b"}, time_limited());
    ASSERT_TRUE(wait_until_open(run.pid, folder.path("T.FRT")));
    ASSERT_TRUE(feed_and_close(fifo, TEXT_PATCH));
    run_result r = finish(run);
    ASSERT_EQ(::close(held), 0);
    EXPECT_EQ(r.status, 0) << r.err << "signal " << r.signal;
    EXPECT_EQ(r.out, converted_to_binary("T.FRT", "B.FRB"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(folder.read(journal) == bytes);
}

// A patch read from a FIFO that another run's -e writes: the writer reads
// the game file first, so the patch run must not hold its lock while it
// waits for that writer.
TEST(SharedFile, PatchFromAFifoThatAnAppendWrites)
{
    SKIP_IF_LAUNCHED(HELD_BY_A_FIFO);
    scratch folder;
    fill(folder, {});
    ASSERT_EQ(::mkfifo(folder.path("T.FRT").c_str(), 0600), 0);
    background_run patch;
    background_run append;
    start_quillorn(patch, folder, {"-pt", "t"}, time_limited());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start_quillorn(append, folder, {"-e", "t", "0", "9"}, time_limited());
    run_result rp = finish(patch);
    run_result ra = finish(append);
    EXPECT_EQ(rp.status, 0) << rp.err << "signal " << rp.signal;
    EXPECT_EQ(ra.status, 0) << ra.err << "signal " << ra.signal;
    EXPECT_EQ(rp.out, patched("T.FRT"));
    EXPECT_EQ(ra.out, appended(0, 9, "T.FRT"));
    EXPECT_TRUE(folder.read("doom.exe") == fixture_game_file());
}

// The game file is checked again under the lock, just before the write:
// one cut short or grown while the run waited for its patch is refused and
// left as it is.
TEST(GameFile, ResizedWhileTheRunWaitsIsRefused)
{
    SKIP_IF_LAUNCHED(HELD_BY_A_FIFO);
    for (off_t size : {570280, 600000}) {
        SCOPED_TRACE(size);
        scratch folder;
        fill(folder, {});
        int fifo = make_fifo(folder, "T.FRT");
        ASSERT_GE(fifo, 0);
        background_run run;
        start_quillorn(run, folder, {"-pt", "t"}, time_limited());
        ASSERT_TRUE(wait_until_open(run.pid, folder.path("T.FRT")));
        ASSERT_EQ(::truncate(folder.path("doom.exe").c_str(), size), 0);
        std::string resized = folder.read("doom.exe");
        ASSERT_TRUE(feed_and_close(fifo, TEXT_PATCH));
        run_result r = finish(run);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "This software only works with registered version 1.2!\n");
        EXPECT_TRUE(folder.read("doom.exe") == resized);
    }
}

// A text patch file output that is a FIFO waits for its reader and gives it
// every byte; a reader that leaves fails the run. A binary one must be a
// regular file.
TEST(Fifo, OutputWaitsForItsReader)
{
    SKIP_IF_LAUNCHED(HELD_BY_A_FIFO);
    std::string text = run_in_folder({}, {"-rt", "f"}).tree["F.FRT"];
    for (bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "a reader that leaves" : "a reader");
        scratch folder;
        fill(folder, {});
        ASSERT_EQ(::mkfifo(folder.path("F.FRT").c_str(), 0600), 0);
        // Opened without waiting for a writer, then read as a reader does.
        auto open_reader = [&folder] {
            return ::open(folder.path("F.FRT").c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        };
        // A pipe of one page, made small before the run can write a byte,
        // holds up the writer until the reader has gone. The pipe lasts
        // while this end is open, so the run's end comes to it.
        int fd = -1;
        if (leaves) {
            fd = open_reader();
            ASSERT_GE(fd, 0);
            ASSERT_GE(::fcntl(fd, F_SETPIPE_SZ, 4096), 0);
        }
        background_run run;
        start_quillorn(run, folder, {"-rt", "f"}, time_limited());
        if (!leaves) {
            // Long enough for a run that did not wait to have ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fd = open_reader();
            ASSERT_GE(fd, 0);
        }
        ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
        std::string got;
        char buf[4096];
        pollfd ready{fd, POLLIN, 0};
        ssize_t n = 0;
        // A run that never closes its end must not hold up the test; its
        // time limit ends it sooner.
        while (::poll(&ready, 1, 15000) == 1 &&
               (n = ::read(fd, buf, sizeof buf)) > 0 && !leaves)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        run_result r = finish(run);
        if (leaves) {
            EXPECT_EQ(r.status, 255) << "signal " << r.signal;
            EXPECT_EQ(r.err, cannot_write("write_text_file", "F.FRT"));
        } else {
            EXPECT_EQ(r.status, 0) << r.err << "signal " << r.signal;
            EXPECT_EQ(got, text);
        }
    }
    outcome bin = run_in_folder({}, {"-rb", "f"}, [] {
        run_setup setup;
        setup.prepare = [](const scratch& folder) {
            ASSERT_EQ(::mkfifo(folder.path("F.FRB").c_str(), 0600), 0);
        };
        setup.in_child = [] { ::alarm(5); };
        return setup;
    }());
    EXPECT_EQ(bin.result.status, 255);
    EXPECT_EQ(bin.result.err, cannot_open("F.FRB"));
}

// A drive-relative name, "Q:t", names a file in the current folder of
// drive Q: its temporary file is made there too, not in this folder, which
// lies on another file system.
TEST(WindowsPath, DriveRelativeNameKeepsItsDrive)
{
    const char* prefix = std::getenv("WINEPREFIX");
    if (!launched() || prefix == nullptr)
        GTEST_SKIP() << "a drive letter of Wine's";
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    scratch folder;
    fill(folder, {});
    small_disk disk(folder);
    ASSERT_TRUE(disk.mounted);
    std::string drive = std::string(prefix) + "/dosdevices/q:";
    ::unlink(drive.c_str());
    ASSERT_EQ(::symlink(disk.dir.c_str(), drive.c_str()), 0);
    run_result r = run_quillorn(folder, {"-rt", "q:t"});
    ::unlink(drive.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, retrieved("Q:T.FRT"));
    EXPECT_EQ(folder.read("FULL/T.FRT"),
              run_in_folder({}, {"-rt", "t"}).tree["T.FRT"]);
    EXPECT_EQ(folder.files().size(), 2U) << "a stray file";
}
