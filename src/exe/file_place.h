// Where a file is: its folder, opened once, and its name in that folder,
// found from the name the user gave without regard to case and with every
// symbolic link on the way followed. Everything after works in that folder.
#ifndef QUILLORN_EXE_FILE_PLACE_H
#define QUILLORN_EXE_FILE_PLACE_H

#include <array>

#include "exe/platform/platform_folders.h"

/// A folder handle of one's own, closed when it goes away.
struct held_folder {
    os_folder folder;

    held_folder() = default;
    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;
    ~held_folder();
};

/// Room for the longest name of a file in its folder, with its NUL: 255
/// characters of UTF-16 (Windows) may take three bytes each in UTF-8.
inline constexpr std::size_t PLACE_NAME_SIZE = 768;

struct file_place {
    held_folder in;
    std::array<char, PLACE_NAME_SIZE> name{};
};

enum class place_use {
    read,   // the name is of a file: not a folder, not a dangling link
    write,  // the name is of anything but a folder, a dangling link too
};

/// Finds where `path` is, or leads. False if it cannot be found or its
/// folder cannot be opened.
bool place_find(const char* path, place_use use, file_place& p);

/// A second handle of the folder `from`, for a unit that keeps its own.
bool place_copy_folder(const os_folder& from, held_folder& to);

/// Tells in `is_private` whether no one but the user running and the
/// system's administrator could have made a name in the folder: one of
/// them owns it, and no one else may write it. False if the folder cannot
/// be examined.
bool place_is_private(const file_place& p, bool& is_private);

#endif
