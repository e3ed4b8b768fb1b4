// The form of a temporary file's name: NAME-XXXXXXXXXXXX.tmp, the twelve
// characters drawn at random, NAME cut to leave room in 255 bytes.
#ifndef QUILLORN_EXE_TEMP_NAME_H
#define QUILLORN_EXE_TEMP_NAME_H

#include <cstddef>

/// How many characters a name draws at random.
inline constexpr std::size_t TEMP_RANDOM_LEN = 12;

/// Writes into `out` (room for 256 bytes) the temporary name of the file
/// named `of`, with the characters that `bytes` (TEMP_RANDOM_LEN of them)
/// draw.
void temp_name_make(char* out, const char* of, const unsigned char* bytes);

/// True if `name` has the form of a temporary name of the file named `of`,
/// with NAME in `of`'s case, or in any case when `any_case`.
bool temp_name_of(const char* name, const char* of, bool any_case);

#endif
