#include "exe/game_exe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/tables.h"
#include "exe/file.h"

static const char GAME_FILE[] = "doom.exe";

static std::array<char, FILE_NAME_SIZE> game_name{};
static dev_t game_dev;
static ino_t game_ino;
static bool game_known = false;

static void find_game_file()
{
    std::strcpy(game_name.data(), GAME_FILE);
    struct stat st {};
    if (::lstat(GAME_FILE, &st) == 0)
        return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("."), ::closedir);
    if (!dir)
        return;
    bool found = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const char* name = entry->d_name;
        if (::strcasecmp(name, GAME_FILE) != 0)
            continue;
        if (!found || std::strcmp(name, game_name.data()) < 0)
            std::strcpy(game_name.data(), name);
        found = true;
    }
}

const char* game_file_name()
{
    if (game_name[0] == '\0')
        find_game_file();
    return game_name.data();
}

void check_doom_version()
{
    file f = file_open(game_file_name(), open_mode::read);
    std::uint64_t size = file_size(f, "check_doom_version");
    if (size != DOOM_EXE_SIZE)
        fail("This software only works with registered version 1.2!\n");
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        file_fail(f, "check_doom_version", "read");
    game_dev = st.st_dev;
    game_ino = st.st_ino;
    game_known = true;
    file_close(f, "check_doom_version");
}

bool is_game_file(const struct stat& st)
{
    return game_known && st.st_dev == game_dev && st.st_ino == game_ino;
}

void read_frame_table(const char* path)
{
    table_bytes bytes;
    file f = file_open(path, open_mode::read);
    file_read_at(f, bytes.data(), bytes.size(), FRAME_TABLE_OFFSET,
                 "read_frame_table");
    file_close(f, "read_frame_table");
    decode_frame_table(bytes.data());
}

static bool restore_table(int fd, const table_bytes& old)
{
    return write_all_at(fd, old.data(), old.size(), FRAME_TABLE_OFFSET) &&
           ::fsync(fd) == 0;
}

[[noreturn]] static void write_fail(const char* path, const char* verb,
                                    bool restored)
{
    fail("Error: write_frame_table(): Cannot %s %s! %s\n", verb, path,
         restored ? "Its frame table was restored as it was."
                  : "Restoring its frame table failed too.");
}

void write_frame_table(const char* path)
{
    static table_bytes old;
    static table_bytes patched;
    encode_frame_table(patched);
    file f = file_open(path, open_mode::update);
    file_read_at(f, old.data(), old.size(), FRAME_TABLE_OFFSET,
                 "write_frame_table");
    if (!write_all_at(f.fd, patched.data(), patched.size(), FRAME_TABLE_OFFSET))
        write_fail(path, "write", restore_table(f.fd, old));
    if (::fsync(f.fd) != 0)
        write_fail(path, "flush", restore_table(f.fd, old));
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) {
        // The table may already be on the disk: put the old one back.
        int again = ::open(path, O_RDWR | O_CLOEXEC);
        bool restored = again >= 0 && restore_table(again, old);
        restored = again >= 0 && ::close(again) == 0 && restored;
        write_fail(path, "close", restored);
    }
}

void read_frame_names(const char* path)
{
    std::array<char, FRAME_NAMES_BYTES> bytes;
    file f = file_open(path, open_mode::read);
    file_read_at(f, bytes.data(), bytes.size(), FRAME_NAMES_OFFSET,
                 "read_frame_names");
    file_close(f, "read_frame_names");
    for (std::size_t i = 0; i < frame_names.size(); ++i)
        std::memcpy(frame_names[i].data(), bytes.data() + i * FRAME_NAME_SIZE,
                    FRAME_NAME_SIZE);
}
