// The text reader's shortcut for the common case: whole entries, and the
// lines between them, read from bit maps of the buffer, a word of 64 bytes
// at a step. It holds no rule of its own: what it cannot read exactly as
// the plain reader in text_reader.cc would, it leaves to that reader.
#ifndef QUILLORN_PATCH_TEXT_FAST_H
#define QUILLORN_PATCH_TEXT_FAST_H

#include <array>
#include <cstddef>

#include "common/tables.h"

inline constexpr std::size_t TEXT_READ_SIZE = std::size_t{1} << 16;
inline constexpr std::size_t TEXT_LEAD = 64;
inline constexpr std::size_t TEXT_TAIL = 64;

/// The reader's buffer. The data starts TEXT_LEAD bytes in, so that the 16
/// bytes that end with a number can always be loaded, ends at `end`, at
/// most TEXT_READ_SIZE bytes on, and is followed by TEXT_TAIL zero bytes.
/// `fill` changes with every read into the buffer and never takes an
/// earlier value again, so that bit maps made for one fill never pass for
/// those of another.
struct text_buffer {
    alignas(64)
        std::array<unsigned char, TEXT_LEAD + TEXT_READ_SIZE + TEXT_TAIL> bytes;
    std::size_t end;
    unsigned long long fill;
};

/// Where the plain reader takes over: the first byte, past any CR, of a
/// line that the buffer holds up to its line break, and the number of lines
/// from the "$" line to that one.
struct text_resume {
    std::size_t at;
    unsigned long long lines;
};

/// Reads on from the "$" line whose first byte is at `start`: its entry,
/// the lines up to the next "$" line, that entry, and so on, as long as
/// the buffer holds these lines whole, no number in them is longer than 16
/// digits or goes on after a CR, and no message is due. It stores into
/// frame_table exactly what the plain reader would, prints nothing, and returns
/// where the plain reader resumes, as if that reader had read up to there
/// itself: {start, 0} if it cannot go past the "$" line. An entry it gives up
/// on may be stored in part; the plain reader, reading it again, stores the
/// same values in the same fields.
text_resume read_fast_entries(const text_buffer& in, std::size_t start);

/// The entries that the reader, the shortcut included, stored values of.
extern std::array<bool, FRAME_COUNT> text_entries_read;

#endif
