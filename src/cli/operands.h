// The operands of a command line: option words, patch file names and entry
// numbers, read as the commands need them.
#ifndef QUILLORN_CLI_OPERANDS_H
#define QUILLORN_CLI_OPERANDS_H

inline constexpr int EXT_TEXT = 0;    // ".FRT"
inline constexpr int EXT_BINARY = 1;  // ".FRB"

/// Upper-cases the ASCII letters of `arg` in place.
void upper_case(char* arg);

/// True if any argument equals `word` without regard to ASCII case.
bool find_option(char** argv, const char* word);

/// Makes file_names[slot] the patch file name for operand `name` of
/// `command` with extension ext_table[ext_index], or ends the run on a name
/// with nothing before its extension, a wrong extension, a name of a device
/// (on Windows) or a name too long for a slot. The extension starts at the
/// first "." after the last "/" or "\" of `name`.
void set_ext(const char* command, const char* name, int ext_index, int slot);

/// An entry number operand: optional white space and sign, then decimal
/// digits (none reads as 0), wrapped to a signed 16-bit number.
short parse_entry_number(const char* arg);

#endif
