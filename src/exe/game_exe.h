// What the program knows of the game executable: its size, where the frame
// table and the frame names lie, and how to read and rewrite them. The file
// is opened once, by check_doom_version(), and that one handle is what the
// other routines read and write.
#ifndef QUILLORN_EXE_GAME_EXE_H
#define QUILLORN_EXE_GAME_EXE_H

/// The game file in the current folder: "doom.exe", or when no file has
/// that exact name, the first (in byte order) whose name matches it without
/// regard to case. A folder, or a link that leads nowhere, is not one.
const char* game_file_name();

/// Opens the game file and refuses any but the supported build. No patch
/// file written later may be that file.
void check_doom_version();

/// Takes the exclusive lock on the game file that a patch run holds from
/// reading its table to writing it, so that no other run reads or writes
/// the table between.
void lock_game_file();

/// Replaces all of frame_table with the game file's table, read under a
/// shared lock unless the exclusive one is held.
void read_frame_table();

/// Writes frame_table over the game file's table in place, under the
/// exclusive lock, flushes it to the disk and closes the file. A game file
/// that is no longer the supported build is refused. If the write fails,
/// the table read just before is written back.
void write_frame_table();

/// Fills frame_names from the game file, read as read_frame_table() does.
void read_frame_names();

#endif
