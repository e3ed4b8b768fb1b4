// The program's own texts that more than one end-to-end test expects, byte
// for byte: the text patch file header, completion messages and errors.
#ifndef QUILLORN_TESTS_E2E_TEXTS_H
#define QUILLORN_TESTS_E2E_TEXTS_H

#include <string>

#include "game_layout.h"

/// The first line of every text patch file the program writes, before its
/// line breaks become CR LF.
inline const std::string TEXT_HEADER = TEXT_VERSION_LINE + "\n\n\n";

inline std::string retrieved(const std::string& file)
{
    return "Frame table retrieved from DOOM.EXE and written to " + file + "\n";
}

inline std::string patched(const std::string& file)
{
    return "Frame table patched to DOOM.EXE from " + file + "\n";
}

inline std::string converted_to_binary(const std::string& from,
                                       const std::string& to)
{
    return from + " converted to binary format in " + to + "\n";
}

inline std::string converted_to_text(const std::string& from,
                                     const std::string& to)
{
    return from + " converted to text format in " + to + "\n";
}

/// The message of "-e", which ends without a line break.
inline std::string appended(int first, int last, const std::string& file)
{
    return "Entries " + std::to_string(first) + " to " + std::to_string(last) +
           " appended to " + file;
}

inline std::string cannot_open(const std::string& file)
{
    return "Error: file_open(): Cannot open " + file + "!\n";
}

inline std::string cannot_write(const std::string& routine,
                                const std::string& file)
{
    return "Error: " + routine + "(): Cannot write " + file + "!\n";
}

inline std::string is_game_file(const std::string& file,
                                const std::string& game = "doom.exe")
{
    return "Error: file_open(): " + file + " is the game file " + game + "!\n";
}

inline std::string not_binary_patch(const std::string& file)
{
    return "\n" + file + " is not a valid binary patch file!\n";
}

/// A binary patch file whose version reads as `shown` with "%f".
inline std::string wrong_binary_version(const std::string& file,
                                        const std::string& shown)
{
    return "Error: " + file + " is for DOOM version " + shown +
           "\nThis software only works with patch files for version 1.2\n";
}

/// A text patch file whose version reads as `shown` with "%f".
inline std::string wrong_text_version(const std::string& file,
                                      const std::string& shown)
{
    return "This software only works with patch files for DOOM 1.2\n"
           "The DOOM version for " +
           file + " to work with is " + shown + ".1\n";
}

inline std::string no_header(const std::string& file)
{
    return "Error: .FORVERSION field not found in " + file + "\n";
}

inline std::string too_short(int line)
{
    return "\nError: read_text_file(): Entry too short at line " +
           std::to_string(line) + "\n";
}

#endif
