// What the program knows of the game executable: its size, where the frame
// table and the frame names lie, and how to read and rewrite them.
#ifndef QUILLORN_EXE_GAME_EXE_H
#define QUILLORN_EXE_GAME_EXE_H

struct stat;

/// The game file in the current folder: "doom.exe", or when no file has
/// that exact name, the first (in byte order) whose name matches it without
/// regard to case.
const char* game_file_name();

/// Refuses any game file but the supported build, and remembers which file
/// it is so that no patch file written later can be it.
void check_doom_version();

/// True if `st` describes the file that check_doom_version() accepted.
bool is_game_file(const struct stat& st);

/// Replaces all of frame_table with the table stored in `path`.
void read_frame_table(const char* path);

/// Writes frame_table over the table stored in `path`. If that fails after
/// it has begun, the table read just before is written back.
void write_frame_table(const char* path);

/// Fills frame_names from `path`.
void read_frame_names(const char* path);

#endif
