// Where things lie in the game file and in the patch files, written out as
// plain numbers and not taken from the program, so that a test holds the
// program to the formats rather than to its own constants.
#ifndef QUILLORN_TESTS_GAME_LAYOUT_H
#define QUILLORN_TESTS_GAME_LAYOUT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The game file.
inline constexpr std::size_t GAME_FILE_SIZE = 580391;
inline constexpr std::size_t GAME_TABLE_OFFSET = 555944;
inline constexpr std::size_t GAME_TABLE_SIZE = 14336;
inline constexpr int GAME_ENTRIES = 512;
inline constexpr int GAME_FIELDS = 7;  // each a little-endian 32-bit value
inline constexpr std::size_t GAME_ENTRY_SIZE = 28;
inline constexpr std::size_t GAME_NAMES_OFFSET = 470372;
inline constexpr int GAME_NAME_RECORDS = 105;
inline constexpr std::size_t GAME_NAME_SIZE = 8;

// A binary patch file: the version 1.2 as a little-endian float, then the
// table as the game file holds it.
inline constexpr std::size_t BIN_PATCH_SIZE = 14340;
inline const std::string BIN_PATCH_VERSION("\x9a\x99\x99\x3f", 4);

// The fixed parts of a text patch file.
inline const std::string TEXT_VERSION_LINE = ".FORVERISON 1.2";
inline const std::string TEXT_HEADING = "$ Entry #";
inline const std::string TEXT_NAME_AFTER = " -- ";
inline constexpr int TEXT_COLUMN = 11;

/// The seven values of one entry, in field order.
using entry_values = std::array<std::uint32_t, GAME_FIELDS>;

/// The little-endian 32-bit value at byte `at` of `bytes`.
inline std::uint32_t le32_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

/// Stores `v` little-endian at byte `at` of `bytes`.
inline void put_le32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i, v >>= 8)
        bytes[at + i] = static_cast<char>(v & 0xFF);
}

#endif
