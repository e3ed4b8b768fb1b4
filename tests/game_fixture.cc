/*
 * Fills the whole image from a fixed seed, then writes the name records and the table over that
 * noise, so the order matters. Both per-item functions depend on their arguments alone, so a
 * caller can recompute any expected value.
 */
#include "game_fixture.h"

#include "game_layout.h"

static std::uint32_t mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t fixture_value(int entry, int field)
{
    static const entry_values entry3 = {5, 0, 4294967295U, 0, 0, 0, 0};
    if (entry == 3)
        return entry3[field];
    if (field == 0)
        return static_cast<std::uint32_t>(entry % 120);  // 105 and up too
    std::uint32_t h = mix(static_cast<std::uint32_t>(entry * 8 + field));
    // The count stays within 0 to 31, so the shift is defined, and it varies the magnitude from
    // full width down to one bit.
    return h >> (h % 32);
}

std::string fixture_name_record(int index)
{
    if (index == 7)
        return "ABCDEFGH";  // fills the record: no NUL
    if (index == 9)
        return std::string("S9X2\0\0\0\0", 8);  // digits in a name
    std::string name(8, '\0');
    name[0] = 'F';
    // Index 104 gives 4 and 0, hence "FEAQ".
    name[1] = static_cast<char>('A' + index / 26);
    name[2] = static_cast<char>('A' + index % 26);
    name[3] = 'Q';
    name[5] = 'Z';  // past the NUL: never shown
    return name;
}

std::string fixture_game_file()
{
    std::string game(GAME_FILE_SIZE, '\0');
    std::uint32_t seed = 12345;
    for (char& c : game) {
        seed = seed * 1103515245U + 12345U;
        c = static_cast<char>(seed >> 23);
    }
    // Each record must be exactly 8 bytes, or replace would shift everything after it.
    for (int i = 0; i < GAME_NAME_RECORDS; ++i)
        game.replace(GAME_NAMES_OFFSET + i * GAME_NAME_SIZE, GAME_NAME_SIZE,
                     fixture_name_record(i));
    // Runs on across both loops: 512 * 7 * 4 = 14336 bytes.
    std::size_t at = GAME_TABLE_OFFSET;
    for (int n = 0; n < GAME_ENTRIES; ++n)
        for (int f = 0; f < GAME_FIELDS; ++f, at += 4)
            put_le32(game, at, fixture_value(n, f));
    return game;
}
