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

/// Replaces all of frame_table with the game file's table. The game file
/// is locked from here to the end of the run, so that a patch run reads
/// and writes the table while no other run does.
void read_frame_table();

/// Writes frame_table over the game file's table in place and flushes it
/// to the disk. If that fails, the table read just before is written back.
void write_frame_table();

/// Fills frame_names from the game file.
void read_frame_names();

#endif
