/*
 * Carries out each command by passing the frame table through the global frame_table: a reader
 * fills it from the game file, a text file or a binary patch file, and a writer sends it on. File
 * names go through the shared file_names, slot 0 for the file read and slot 1 for the file
 * written, so set_ext() has to come before slot(). The message comes last, after the writer has
 * returned.
 */
#include "patch/commands.h"

#include "cli/operands.h"
#include "common/fail.h"
#include "common/tables.h"
#include "exe/game_exe.h"
#include "patch/bin_patch.h"
#include "patch/text_reader.h"
#include "patch/text_writer.h"

static const char* slot(int n)
{
    return file_names[n].data();
}

void command_rt(char** argv)
{
    read_frame_table();
    set_ext(argv[1], argv[2], EXT_TEXT, 1);
    bool condensed = find_option(argv, "-CON");
    write_text_file(slot(1), false, condensed, 0, FRAME_COUNT - 1);
    say("Frame table retrieved from DOOM.EXE and written to %s\n", slot(1));
}

void command_rb(char** argv)
{
    read_frame_table();
    set_ext(argv[1], argv[2], EXT_BINARY, 1);
    write_bin_file(slot(1));
    say("Frame table retrieved from DOOM.EXE and written to %s\n", slot(1));
}

void command_pt(char** argv)
{
    set_ext(argv[1], argv[2], EXT_TEXT, 0);
    // The whole text file is read before the game file is locked, so that
    // no run waits for one lock while it holds another.
    read_text_file(slot(0));
    static std::array<frame_entry, FRAME_COUNT> from_text;
    // The text reader and read_frame_table() fill the same table, so the text's entries are set
    // aside before the game file's overwrite them.
    from_text = frame_table;
    lock_game_file();
    read_frame_table();
    // If the text gave only entry 5, that one is replaced and the others go back as just read
    // under the lock.
    for (int n = 0; n < FRAME_COUNT; ++n)
        if (text_entry_read(n))
            frame_table[n] = from_text[n];
    write_frame_table();
    say("Frame table patched to DOOM.EXE from %s\n", slot(0));
}

void command_pb(char** argv)
{
    set_ext(argv[1], argv[2], EXT_BINARY, 0);
    read_bin_file(slot(0));
    // No read_frame_table() is needed first: the binary patch file replaces the whole table.
    write_frame_table();
    say("Frame table patched to DOOM.EXE from %s\n", slot(0));
}

void command_ct(char** argv)
{
    upper_case(argv[3]);
    set_ext(argv[1], argv[2], EXT_TEXT, 0);
    set_ext(argv[1], argv[3], EXT_BINARY, 1);
    read_text_file(slot(0));
    write_bin_file(slot(1));
    say("%s converted to binary format in %s\n", slot(0), slot(1));
}

void command_cb(char** argv)
{
    upper_case(argv[3]);
    set_ext(argv[1], argv[2], EXT_BINARY, 0);
    set_ext(argv[1], argv[3], EXT_TEXT, 1);
    read_bin_file(slot(0));
    bool condensed = find_option(argv, "-CON");
    write_text_file(slot(1), false, condensed, 0, FRAME_COUNT - 1);
    say("%s converted to text format in %s\n", slot(0), slot(1));
}

void command_e(char** argv)
{
    read_frame_table();
    set_ext(argv[1], argv[2], EXT_TEXT, 1);
    bool condensed = find_option(argv, "-CON");
    short first = parse_entry_number(argv[3]);
    short last = parse_entry_number(argv[4]);
    write_text_file(slot(1), true, condensed, first, last);
    say("Entries %d to %d appended to %s", first, last, slot(1));
}
