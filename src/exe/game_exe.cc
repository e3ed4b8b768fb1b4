#include "exe/game_exe.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file.h"
#include "exe/file_output.h"
#include "exe/path_match.h"

static const char GAME_FILE[] = "doom.exe";

static std::array<char, FILE_NAME_SIZE> game_name{};
static std::array<char, FILE_NAME_SIZE + 16> game_label{};
static file game;
static bool game_locked = false;

const char* game_file_name()
{
    if (game_name[0] == '\0' &&
        !match_path(GAME_FILE, game_name.data(), game_name.size(), nullptr))
        std::strcpy(game_name.data(), GAME_FILE);
    return game_name.data();
}

[[noreturn]] static void wrong_build()
{
    fail("This software only works with registered version 1.2!\n");
}

void check_doom_version()
{
    game_name[0] = '\0';  // the run may be in another folder than the last
    game = file_open(game_file_name(), open_mode::update);
    game_locked = false;
    if (file_size(game, "check_doom_version") != DOOM_EXE_SIZE)
        wrong_build();
    (void)std::snprintf(game_label.data(), game_label.size(),
                        "the game file %s", game_file_name());
    file_protect(game, game_label.data());
}

static void lock_game(const char* routine)
{
    if (!game_locked)
        file_lock(game, routine);
    game_locked = true;
}

void lock_game_file()
{
    lock_game("read_frame_table");
}

// A run that only reads the game file holds a shared lock for the read
// alone, so that it never waits for one lock while holding another.
static void read_game(void* buf, std::size_t size, std::uint64_t offset,
                      const char* routine)
{
    if (!game_locked)
        file_lock_shared(game, routine);
    file_read_at(game, buf, size, offset, routine);
    if (!game_locked)
        file_unlock(game, routine);
}

void read_frame_table()
{
    table_bytes bytes;
    read_game(bytes.data(), bytes.size(), FRAME_TABLE_OFFSET,
              "read_frame_table");
    decode_frame_table(bytes.data());
}

void write_frame_table()
{
    static table_bytes old;
    static table_bytes patched;
    lock_game("write_frame_table");
    // Another program may have changed it since it was checked.
    if (file_size(game, "write_frame_table") != DOOM_EXE_SIZE)
        wrong_build();
    file_read_at(game, old.data(), old.size(), FRAME_TABLE_OFFSET,
                 "write_frame_table");
    encode_frame_table(patched);
    file_patch_at(game, patched.data(), old.data(), patched.size(),
                  FRAME_TABLE_OFFSET, "write_frame_table", "frame table");
}

void read_frame_names()
{
    std::array<char, FRAME_NAMES_BYTES> bytes;
    read_game(bytes.data(), bytes.size(), FRAME_NAMES_OFFSET,
              "read_frame_names");
    for (std::size_t i = 0; i < frame_names.size(); ++i)
        std::memcpy(frame_names[i].data(), bytes.data() + i * FRAME_NAME_SIZE,
                    FRAME_NAME_SIZE);
}
