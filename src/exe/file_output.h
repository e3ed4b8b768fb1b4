// Writing files that people keep: every file ends as its old bytes or its
// new ones, and stays the same file to everyone else. A device or a pipe is
// written as a stream (write_stream.h). A regular file gets its new bytes
// in a new file beside it that takes its place (write_renamed.h), unless
// that new file could not be the old one to everyone else: then it is
// written in place under its journal (write_in_place.h). Every run that
// writes a file locks it first, and none waits for that lock while it
// holds another.
#ifndef QUILLORN_EXE_FILE_OUTPUT_H
#define QUILLORN_EXE_FILE_OUTPUT_H

#include <cstddef>

enum class output_mode {
    create,          // the file anew; a device or a pipe as it is
    create_regular,  // the same, but a device or a pipe is refused
    append,          // after the old bytes but for any 0x1A bytes that end them
};

/// Writes the `size` bytes of `bytes` as the file `path` (matched to the
/// disk without regard to case, through symbolic links to the file they
/// name), flushed to the disk, in one step that termination signals do
/// not cut. An append whose old bytes end no line puts a CR LF between.
/// If another run put its own file in that place meanwhile, it starts
/// over on that one, with the same bytes.
void file_put(const char* path, output_mode mode, const void* bytes,
              std::size_t size, const char* routine);

#endif
