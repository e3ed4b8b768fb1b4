// The reader of text patch files. It looks only at the first character of
// each line and at the decimal numbers in it, so hand-edited files, comment
// lines between entries and files appended to several times all read.
#ifndef QUILLORN_PATCH_TEXT_READER_H
#define QUILLORN_PATCH_TEXT_READER_H

/// Reads the text patch file `path` into frame_table: the entries it names
/// are replaced, all others keep their values. Ends the run on a missing or
/// wrong version header and on an entry cut short.
void read_text_file(const char* path);

/// Whether the last read_text_file() stored entry `n`.
bool text_entry_read(int n);

#endif
