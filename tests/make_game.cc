// Writes the synthetic game file used by the tests and the demo.
#include <cstdio>
#include <cstring>

#include "game_fixture.h"

static const char* const USAGE =
    "Usage: make_game [FILE]\n"
    "Writes the tests' synthetic game file to FILE (doom.exe if none).\n";

int main(int argc, char** argv)
{
    // A name that looks like an option is far more often a request for help
    // than a file to overwrite; "./-x" still names such a file.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                      std::strcmp(argv[1], "-h") == 0))
        return std::fputs(USAGE, stdout) < 0 ? 1 : 0;
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        (void)std::fputs(USAGE, stderr);
        return 2;
    }
    const char* path = argc > 1 ? argv[1] : "doom.exe";
    std::string game = fixture_game_file();
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    bool ok = std::fwrite(game.data(), 1, game.size(), f) == game.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::perror(path);
        return 1;
    }
    return 0;
}
