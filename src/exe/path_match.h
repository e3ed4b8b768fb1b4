// Names looked up without regard to case, as on the system the patch files
// come from: a folder or file name that does not exist exactly as written is
// matched with an entry of its folder that equals it in every byte but the
// case of ASCII letters.
#ifndef QUILLORN_EXE_PATH_MATCH_H
#define QUILLORN_EXE_PATH_MATCH_H

#include <cstddef>

/// Whether an existing name counts as the file that is looked for.
using name_filter = bool (*)(const char* path);

/// Writes into `out` the path on the disk for `path`: each part that does
/// not exist exactly as written becomes the first (in byte order) entry of
/// its folder that matches it, and the last part must also pass `accept`
/// (any existing name when null). A part that matches nothing is kept as
/// written. False if the result does not fit in `size` bytes.
bool match_path(const char* path, char* out, std::size_t size,
                name_filter accept);

#endif
