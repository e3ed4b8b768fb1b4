// The writer of text patch files: a header line, then one block of decimal
// values per entry, in the standard or the condensed format.
#ifndef QUILLORN_PATCH_TEXT_WRITER_H
#define QUILLORN_PATCH_TEXT_WRITER_H

#include "exe/file.h"

/// Writes entries `first` to `last` (in either order) of frame_table to the
/// text patch file `path`, opened with `mode` (create or append). A range
/// outside 0 to 511 ends the run before anything is opened.
void write_text_file(const char* path, open_mode mode, bool condensed,
                     short first, short last);

#endif
