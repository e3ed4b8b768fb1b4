/*
 * Builds scratch folders that hold a game file, runs the program in them and compares whole
 * folders as maps from entry name to bytes. fill lays down the starting files; run_in_folder lets
 * the setup change them, runs the command and reads the folder back while it still exists;
 * tree_before gives the same starting state without a run. same_tree and old_or_new walk the names
 * of all the trees they are given, so a missing or extra entry counts as much as changed bytes.
 * held_lock stands apart and keeps a file locked for as long as its descriptor is open.
 */
#include "e2e_safety.h"

#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include "game_fixture.h"

void fill(const scratch& folder, const file_map& files)
{
    if (files.find("doom.exe") == files.end())
        folder.write("doom.exe", fixture_game_file());
    for (const auto& [name, bytes] : files)
        folder.write(name, bytes);
}

file_map tree_before(const file_map& files)
{
    scratch folder;
    fill(folder, files);
    return folder_tree(folder.dir);
}

outcome run_in_folder(const file_map& before, const args_list& args,
                      const run_setup& setup)
{
    scratch folder;
    fill(folder, before);
    // After fill, so that the hook can replace or link files that are already there.
    if (setup.prepare)
        setup.prepare(folder);
    outcome o;
    o.result = run_quillorn(folder, args, setup);
    o.tree = folder_tree(folder.dir);
    return o;
}

void make_link(const std::string& target, const std::string& path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot make the link " + path);
}

held_lock::held_lock(const std::string& path)
    : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + path);
}

held_lock::~held_lock()
{
    release();
}

// The lock belongs to the open file, so closing its one descriptor drops it. O_CLOEXEC at the open
// keeps a program started meanwhile from inheriting it. The -1 makes a second call, such as the
// destructor's, do nothing.
void held_lock::release()
{
    if (fd >= 0)
        (void)::close(fd);
    fd = -1;
}

// How one entry stands in a tree: its bytes, or that it is missing.
static std::string state(const file_map& tree, const std::string& key)
{
    auto found = tree.find(key);
    if (found == tree.end())
        return "missing";
    const std::string& bytes = found->second;
    if (bytes.size() >= 64)
        return std::to_string(bytes.size()) + " bytes";
    std::string shown = "\"";
    for (char c : bytes)
        shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return shown + "\"";
}

static std::set<std::string> keys(const file_map& a, const file_map& b)
{
    std::set<std::string> all;
    for (const auto& [key, value] : a)
        all.insert(key);
    for (const auto& [key, value] : b)
        all.insert(key);
    return all;
}

static bool same_entry(const file_map& a, const file_map& b,
                       const std::string& key)
{
    auto x = a.find(key);
    auto y = b.find(key);
    // Missing from both counts as the same, which lets old_or_new accept a file that the run
    // removed.
    if (x == a.end() || y == b.end())
        return x == a.end() && y == b.end();
    return x->second == y->second;
}

// Where two versions of one entry first differ, when both exist.
static std::string where_they_differ(const file_map& a, const file_map& b,
                                     const std::string& key)
{
    auto x = a.find(key);
    auto y = b.find(key);
    if (x == a.end() || y == b.end())
        return "";
    // If one is the start of the other, this stops at the shorter length: "ab" against "abc" gives
    // 2.
    std::size_t i = 0;
    while (i < x->second.size() && i < y->second.size() &&
           x->second[i] == y->second[i])
        ++i;
    return " (first difference at offset " + std::to_string(i) + ")";
}

testing::AssertionResult same_tree(const file_map& actual,
                                   const file_map& expected)
{
    std::string wrong;
    for (const std::string& key : keys(actual, expected))
        if (!same_entry(actual, expected, key))
            wrong += "\n  " + key + ": " + state(actual, key) + ", expected " +
                     state(expected, key) +
                     where_they_differ(actual, expected, key);
    if (wrong.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "folders differ:" << wrong;
}

testing::AssertionResult old_or_new(const file_map& actual, const file_map& old,
                                    const file_map& now)
{
    std::string wrong;
    std::set<std::string> all = keys(actual, old);
    for (const auto& [key, value] : now)
        all.insert(key);
    // Entries are judged one by one, so a mix of old and new files passes. A leftover temporary
    // file is in neither tree and fails.
    for (const std::string& key : all)
        if (!same_entry(actual, old, key) && !same_entry(actual, now, key))
            wrong += "\n  " + key + ": " + state(actual, key) + ", was " +
                     state(old, key) + ", expected that or " + state(now, key);
    if (wrong.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "neither old nor new:" << wrong;
}
