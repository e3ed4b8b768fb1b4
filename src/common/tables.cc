/*
 * Holds the global tables and converts the frame table to and from little-endian bytes,
 * independent of the host's byte order. Encoding and decoding walk entries and values in the same
 * order, so one undoes the other.
 */
#include "common/tables.h"

std::array<frame_entry, FRAME_COUNT> frame_table{};
std::array<std::array<char, FRAME_NAME_SIZE>, FRAME_NAME_COUNT> frame_names{};
std::array<std::array<char, FILE_NAME_SIZE>, 2> file_names{};

std::uint32_t load_le32(const unsigned char* p)
{
    // Widening before the shift keeps the top byte out of a signed int's sign bit: 9A 99 99 3F
    // loads as 0x3F99999A.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
           std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void store_le32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void encode_frame_table(table_bytes& out)
{
    unsigned char* p = out.data();
    for (const frame_entry& entry : frame_table) {
        for (std::uint32_t value : entry) {
            store_le32(p, value);
            p += 4;
        }
    }
}

void decode_frame_table(const unsigned char* in)
{
    for (frame_entry& entry : frame_table) {
        for (std::uint32_t& value : entry) {
            value = load_le32(in);
            in += 4;
        }
    }
}
