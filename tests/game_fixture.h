// A synthetic game file: the right size, a known frame table and known frame
// names at their places, and pseudo-random bytes everywhere else so that a
// stray write anywhere shows.
#ifndef QUILLORN_TESTS_GAME_FIXTURE_H
#define QUILLORN_TESTS_GAME_FIXTURE_H

#include <cstdint>
#include <string>

/// Value `field` of entry `entry` in the fixture's frame table.
std::uint32_t fixture_value(int entry, int field);

/// The 8 bytes of frame name record `index`.
std::string fixture_name_record(int index);

/// The whole synthetic game file.
std::string fixture_game_file();

#endif
