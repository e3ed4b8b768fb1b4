// Writes the synthetic game file used by the tests and the demo.
#include <cstdio>

#include "game_fixture.h"

int main(int argc, char** argv)
{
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
