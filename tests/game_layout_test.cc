// The program's own idea of the layout against the one the tests spell
// out: the end-to-end tests build their files from the latter alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/tables.h"
#include "game_layout.h"

TEST(GameLayout, ProgramConstantsMatchTheFormats)
{
    EXPECT_EQ(DOOM_EXE_SIZE, GAME_FILE_SIZE);
    EXPECT_EQ(FRAME_TABLE_OFFSET, GAME_TABLE_OFFSET);
    EXPECT_EQ(FRAME_TABLE_BYTES, GAME_TABLE_SIZE);
    EXPECT_EQ(FRAME_COUNT, GAME_ENTRIES);
    EXPECT_EQ(FRAME_FIELDS, GAME_FIELDS);
    EXPECT_EQ(FRAME_NAMES_OFFSET, GAME_NAMES_OFFSET);
    EXPECT_EQ(FRAME_NAME_COUNT, GAME_NAME_RECORDS);
    EXPECT_EQ(FRAME_NAME_SIZE, GAME_NAME_SIZE);
    EXPECT_EQ(BIN_FILE_SIZE, BIN_PATCH_SIZE);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &PATCH_VERSION, sizeof bits);
    std::string version(4, '\0');
    put_le32(version, 0, bits);
    EXPECT_EQ(version, BIN_PATCH_VERSION);
}
