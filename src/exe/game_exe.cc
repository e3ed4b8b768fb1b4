#include "exe/game_exe.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file.h"
#include "exe/file_open.h"
#include "exe/file_place.h"
#include "exe/path_match.h"
#include "exe/write_in_place.h"

static const char GAME_FILE[] = "doom.exe";

static std::array<char, FILE_NAME_SIZE> game_name{};
static std::array<char, FILE_NAME_SIZE + 16> game_label{};
static file_place game_place;
static file game;
static bool game_locked = false;

const char* game_file_name()
{
    if (!match_path(GAME_FILE, game_name.data(), game_name.size(), nullptr))
        std::strcpy(game_name.data(), GAME_FILE);
    return game_name.data();
}

[[noreturn]] static void wrong_build()
{
    fail("This software only works with registered version 1.2!\n");
}

void check_doom_version()
{
    const char* name = game_file_name();
    if (!place_find(name, place_use::read, game_place))
        fail("Error: file_open(): Cannot open %s!\n", name);
    game = file_open_at(game_place, name, open_mode::update);
    game_locked = false;
    if (file_info(game, "check_doom_version").size != DOOM_EXE_SIZE)
        wrong_build();
    (void)std::snprintf(game_label.data(), game_label.size(),
                        "the game file %s", name);
    file_protect(game, game_label.data());
}

static void lock_game(const char* routine)
{
    if (!game_locked)
        file_lock(game, false, routine);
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
        file_lock(game, true, routine);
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

// The game file is always written in place, under a journal in its own
// folder: a link in another folder would read it with no journal found.
static void refuse_links_elsewhere(const os_info& info, const char* routine)
{
    if (info.links < 2)
        return;
    std::uint64_t here = 0;
    if (!os_count_links_in(game_place.in.folder, game.handle, info, here))
        file_fail(game, routine, "write");
    // Its own name is always counted, where the system can count.
    if (here == 0)
        fail("Error: %s(): Cannot write %s! It has other links, and the "
             "system cannot tell in which folders.\n",
             routine, game.path);
    if (here < info.links)
        fail("Error: %s(): Cannot write %s! It has links in other folders, "
             "where its journal could not be found.\n",
             routine, game.path);
}

void write_frame_table()
{
    static const char ROUTINE[] = "write_frame_table";
    static table_bytes old;
    static table_bytes patched;
    lock_game(ROUTINE);
    if (!game.writable)
        file_fail(game, "file_open", "open");
    // Another program may have changed it since it was checked.
    os_info info = file_info(game, ROUTINE);
    if (info.size != DOOM_EXE_SIZE)
        wrong_build();
    refuse_links_elsewhere(info, ROUTINE);
    file_read_at(game, old.data(), old.size(), FRAME_TABLE_OFFSET, ROUTINE);
    encode_frame_table(patched);
    in_place_out w;
    in_place_begin_region(
        w, std::move(game), game_place, DOOM_EXE_SIZE,
        {FRAME_TABLE_OFFSET, old.data(), old.size(), "frame table"}, ROUTINE);
    in_place_write(w, patched.data(), patched.size(), ROUTINE);
    in_place_commit(w, ROUTINE);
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
