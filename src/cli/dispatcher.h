// The command front end: the command table, patch file names, the usage
// screen and the entry routine.
#ifndef QUILLORN_CLI_DISPATCHER_H
#define QUILLORN_CLI_DISPATCHER_H

inline constexpr int EXT_TEXT = 0;    // ".FRT"
inline constexpr int EXT_BINARY = 1;  // ".FRB"

/// Runs one command line; returns the exit status.
int run(int argc, char** argv);

/// Upper-cases the ASCII letters of `arg` in place.
void upper_case(char* arg);

/// True if any argument equals `word` without regard to ASCII case.
bool find_option(char** argv, const char* word);

/// Makes file_names[slot] the patch file name for operand `name` with
/// extension ext_table[ext_index], or ends the run on a wrong extension or a
/// name too long for a slot.
void set_ext(const char* name, int ext_index, int slot);

/// An entry number operand: optional white space and sign, then decimal
/// digits (none reads as 0), wrapped to a signed 16-bit number.
short parse_entry_number(const char* arg);

/// Prints the usage screen and ends the run with `status`.
[[noreturn]] void usage(const char* argv0, int status);

#endif
