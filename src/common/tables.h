// The tables every part of the program shares, and what is known of their
// sizes. There is one instance of each, in static storage, for the whole run.
#ifndef QUILLORN_COMMON_TABLES_H
#define QUILLORN_COMMON_TABLES_H

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int FRAME_COUNT = 512;
inline constexpr int FRAME_FIELDS = 7;
inline constexpr int FRAME_NAME_COUNT = 105;
inline constexpr int FRAME_NAME_SIZE = 8;

inline constexpr std::uint64_t DOOM_EXE_SIZE = 580391;
inline constexpr std::uint64_t FRAME_TABLE_OFFSET = 555944;
inline constexpr std::uint64_t FRAME_NAMES_OFFSET = 470372;

// Bytes of the table as stored in the game file and in binary patch files.
inline constexpr std::size_t FRAME_TABLE_BYTES =
    std::size_t{FRAME_COUNT} * FRAME_FIELDS * 4;
inline constexpr std::size_t FRAME_NAMES_BYTES =
    std::size_t{FRAME_NAME_COUNT} * FRAME_NAME_SIZE;
inline constexpr std::uint64_t BIN_FILE_SIZE = 4 + FRAME_TABLE_BYTES;

inline constexpr float PATCH_VERSION = 1.2F;

inline constexpr std::size_t FILE_NAME_SIZE = 256;

using frame_entry = std::array<std::uint32_t, FRAME_FIELDS>;
using table_bytes = std::array<unsigned char, FRAME_TABLE_BYTES>;

extern std::array<frame_entry, FRAME_COUNT> frame_table;
extern std::array<std::array<char, FRAME_NAME_SIZE>, FRAME_NAME_COUNT>
    frame_names;
// Slot 0 names the patch file a command reads, slot 1 the one it writes.
extern std::array<std::array<char, FILE_NAME_SIZE>, 2> file_names;

/// Stores frame_table as little-endian bytes, entry after entry.
void encode_frame_table(table_bytes& out);
/// Replaces all of frame_table with the little-endian values in `in`.
void decode_frame_table(const unsigned char* in);

/// Little-endian 32-bit value at p.
std::uint32_t load_le32(const unsigned char* p);
void store_le32(unsigned char* p, std::uint32_t v);

#endif
