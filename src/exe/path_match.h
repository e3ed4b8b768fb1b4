// Names looked up without regard to case, as on the system the patch files
// come from: a folder or file name that does not exist exactly as written is
// matched with an entry of its folder that equals it in every byte but the
// case of ASCII letters.
#ifndef QUILLORN_EXE_PATH_MATCH_H
#define QUILLORN_EXE_PATH_MATCH_H

#include <cstddef>

/// Whether an existing name counts as the file that is looked for.
using name_filter = bool (*)(const char* path);

/// Writes into `out` the path on the disk for `path`. Each part that does
/// not exist exactly as written, as the right kind, becomes the part in
/// upper case, else in lower case, if that exists as the right kind; else
/// the first (in byte order) entry of its folder that matches it and is of
/// that kind. Only that last step lists the folder. A folder part must be a
/// folder (or a link to one); the last part must pass `accept`, or when that
/// is null, lead to a file: not a folder, not a link that leads nowhere. A
/// part that matches nothing is kept as written. False if the result does
/// not fit in `size` bytes.
bool match_path(const char* path, char* out, std::size_t size,
                name_filter accept);

/// The `i`th name that the last listing for the last part of a path saw
/// with the form of a temporary name of that part, in any case (at most a
/// few are kept); null past the last. None when no listing was made.
const char* match_noted(std::size_t i);

#endif
