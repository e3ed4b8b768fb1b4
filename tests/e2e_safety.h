// Helpers of the tests that disturb runs from outside: a run in a fresh
// folder to hold a disturbed one against, and comparisons of whole folders.
#ifndef QUILLORN_TESTS_E2E_SAFETY_H
#define QUILLORN_TESTS_E2E_SAFETY_H

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "e2e.h"
#include "e2e_texts.h"

using args_list = std::vector<std::string>;

inline const std::string OLD_TEXT = crlf(TEXT_HEADER + "$0\n1\n");
inline const std::string TEXT_PATCH =
    crlf(TEXT_HEADER + "$ Entry #4 -- X\n1 2 3 4 5 6 7\n\n"
                       "$511\n4294967295 0 0 0\n0 0 9\n\n");

struct outcome {
    run_result result;
    file_map tree;  // the folder after the run, as folder_tree gives it
};

/// Writes the game file and `files` into `folder`.
void fill(const scratch& folder, const file_map& files);

/// The folder_tree of a folder holding the game file and `files`.
file_map tree_before(const file_map& files);

/// Runs `args` in a fresh folder holding the game file and `before`.
outcome run_in_folder(const file_map& before, const args_list& args,
                      const run_setup& setup = {});

/// Makes `path` a symbolic link to `target`.
void make_link(const std::string& target, const std::string& path);

/// An exclusive lock on a file, as another run would hold it, until
/// release() or the end of its scope.
struct held_lock {
    int fd = -1;
    explicit held_lock(const std::string& path);
    ~held_lock();
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    void release();
};

/// Two folder trees are the same, or the first differences.
testing::AssertionResult same_tree(const file_map& actual,
                                   const file_map& expected);

/// Every entry of `actual` is as it was in `old` or as it is in `now` (an
/// entry missing from one counts as a state), and nothing else is there.
testing::AssertionResult old_or_new(const file_map& actual, const file_map& old,
                                    const file_map& now);

#endif
