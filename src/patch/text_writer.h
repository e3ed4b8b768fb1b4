// The writer of text patch files: a header line, then one block of decimal
// values per entry, in the standard or the condensed format.
#ifndef QUILLORN_PATCH_TEXT_WRITER_H
#define QUILLORN_PATCH_TEXT_WRITER_H

#include <cstddef>
#include <string_view>

#include "common/tables.h"

// The longest text one run can produce: the header and every block at its
// longest, each line break stored as CR LF and, as if every name byte could
// be one too, each name byte counted twice.
inline constexpr std::size_t TEXT_HEADER_MAX = 15 + std::size_t{2} * 3;
inline constexpr std::size_t TEXT_BLOCK_MAX =
    (9 + 3 + 4 + std::size_t{2} * FRAME_NAME_SIZE + 2) +
    (std::size_t{FRAME_FIELDS} * 11 + 2) + 2;
inline constexpr std::size_t TEXT_FILE_MAX =
    TEXT_HEADER_MAX + std::size_t{FRAME_COUNT} * TEXT_BLOCK_MAX;

/// The bytes of a text patch file holding entries `first` to `last`
/// (0 <= first <= last < 512) of frame_table, named from frame_names. They
/// stay valid until the next call, and never take more than TEXT_FILE_MAX.
std::string_view format_text_file(bool condensed, int first, int last);

/// Writes entries `first` to `last` (in either order) of frame_table to the
/// text patch file `path`, written anew or, with `append`, added to. A range
/// outside 0 to 511 ends the run before anything is opened. Appended text
/// starts on a line of its own.
void write_text_file(const char* path, bool append, bool condensed, short first,
                     short last);

#endif
