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
#include "exe/journal.h"
#include "exe/path_match.h"
#include "exe/platform/platform_process.h"

static const char GAME_FILE[] = "doom.exe";

static std::array<char, FILE_NAME_SIZE> game_name{};
static std::array<char, FILE_NAME_SIZE + 16> game_label{};
static file_place game_place;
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

// Whether the `size` bytes at `offset` of the game file read as `old`.
static bool reads_as(const file& f, const void* old, std::size_t size)
{
    static table_bytes now;
    std::size_t got = 0;
    return os_read_at(f.handle, now.data(), size, FRAME_TABLE_OFFSET, got) &&
           got == size && std::memcmp(now.data(), old, size) == 0;
}

// The old table is written back from memory; the journal, which holds it
// too, goes only once it reads back as it was, and otherwise stays for
// the next run.
// The old table is written back from memory. Once it reads back as it
// was, the journal, which holds it too, goes; otherwise it stays for the
// next run.
[[noreturn]] static void put_back(journal& j, const file& to,
                                  const table_bytes& old, const char* verb)
{
    const char* routine = "write_frame_table";
    (void)os_write_at(to.handle, old.data(), old.size(), FRAME_TABLE_OFFSET);
    if (os_sync(to.handle) && reads_as(to, old.data(), old.size())) {
        (void)journal_end(j, to);
        fail("Error: %s(): Cannot %s %s! Its frame table was restored as it "
             "was.\n",
             routine, verb, game.path);
    }
    fail("Error: %s(): Cannot %s %s! Restoring its frame table failed too; "
         "the next run puts it back.\n",
         routine, verb, game.path);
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
    if (file_info(game, ROUTINE).size != DOOM_EXE_SIZE)
        wrong_build();
    file_read_at(game, old.data(), old.size(), FRAME_TABLE_OFFSET, ROUTINE);
    encode_frame_table(patched);
    signal_hold hold;
    journal j;
    journal_begin(j, game_place, game, DOOM_EXE_SIZE, FRAME_TABLE_OFFSET,
                  old.size(), ROUTINE);
    if (!os_write_at(game.handle, patched.data(), patched.size(),
                     FRAME_TABLE_OFFSET))
        put_back(j, game, old, "write");
    if (!os_sync(game.handle))
        put_back(j, game, old, "flush");
    // The handle kept is the way back after a failed close.
    if (!os_close_keeping(game.handle))
        put_back(j, game, old, "close");
    if (!journal_end(j, game))
        put_back(j, game, old, "flush");
    // Only the lock goes with this close: nothing is lost if it fails.
    (void)os_close(std::exchange(game.handle, OS_NO_FILE));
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
