#include "cli/dispatcher.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/operands.h"
#include "common/fail.h"
#include "exe/game_exe.h"
#include "patch/commands.h"

namespace {

// min_args is compared with argc, so it counts the program name and the option: 3 means one
// operand after the option.
struct command {
    const char* option;
    int min_args;
    void (*procedure)(char** argv);
};

}  // namespace

// Options stand in upper case because dispatch() upper-cases argv[1] and then compares exactly; a
// lower-case row would never match.
static constexpr std::array<command, 7> command_table = {{
    {"-RT", 3, command_rt},
    {"-RB", 3, command_rb},
    {"-PT", 3, command_pt},
    {"-PB", 3, command_pb},
    {"-CT", 4, command_ct},
    {"-CB", 4, command_cb},
    {"-E", 5, command_e},
}};

// Set once standard output has been checked and any failure reported.
static bool output_checked = false;

static std::string_view program_name(const char* argv0)
{
    std::string_view name(argv0);
    // Without a folder part, npos + 1 removes nothing.
    name.remove_prefix(name.find_last_of("/\\") + 1);
    return name.substr(0, name.find('.'));
}

void usage(const char* argv0, int status)
{
    std::string_view name = program_name(argv0);
    say("\n(********************)\n(* Quillorn Ver 1.0 *)\n"
        "(********************)\n"
        "\nUsage: %.*s -[option] <filename> [-con]",
        static_cast<int>(name.size()), name.data());
    // Checked below, with the flush, for the whole screen.
    (void)std::fputs(
        "\nOptions:\n\n"
        "-ct  <textfile> <binfile>      Convert text format to binary\n"
        "-cb  <binfile> <textfile>      Convert binary format to text\n\n"
        "-e   <textfile> <begin> <end>  Extract range from DOOM.EXE and app "
        "to text file\n\n"
        "-rt  <textfile>                Retrieve frame table from DOOM.EXE in "
        "txt format\n"
        "-rb  <binfile>                 Retrieve frame table from DOOM.EXE in "
        "bin format\n\n"
        "-pt  <textfile>                Patch frame table from text file to "
        "DOOM.EXE\n"
        "-pb  <binfile>                 Patch frame table from binary file to "
        "DOOM.EXE\n\n"
        "-con                           Use condensed format for text files\n\n"
        "NOTE:  Filename extension must be .FRB for binary patch files and\n"
        "       .FRT for text patch files.  If no extension is given, it will\n"
        "       be added automatically based on the option being used.\n",
        stdout);
    // Printing is all the usage screen does, so losing it is an error.
    output_checked = true;
    // The flush brings out errors of buffered text, and ferror() remembers those of earlier
    // writes.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        fail("Error: Cannot write standard output!\n");
    end_run(status);
}

static void dispatch(int argc, char** argv)
{
    check_doom_version();
    if (argc < 1)
        usage("quillorn", 0);
    // Only a bare invocation asks for the usage screen; a malformed command
    // line is an error.
    if (argc < 3)
        usage(argv[0], argc <= 1 ? 0 : EXIT_FAILED);
    // Both are changed in place, so the procedure receives its first operand in upper case. The
    // argc test above ensures that argv[2] exists.
    upper_case(argv[1]);
    upper_case(argv[2]);
    for (const command& row : command_table) {
        if (std::strcmp(argv[1], row.option) != 0)
            continue;
        if (argc < row.min_args)
            usage(argv[0], EXIT_FAILED);
        row.procedure(argv);
        return;
    }
    usage(argv[0], EXIT_FAILED);
}

int run(int argc, char** argv)
{
    int status = 0;
    output_checked = false;
    hold_failure();
    try {
        dispatch(argc, argv);
    } catch (const run_end& end) {
        status = end.status;
    }
    // By now the stack has unwound, so messages from cleanup precede the held one.
    print_failure();
    // The work is done by now: a lost completion message does not undo it.
    if (!output_checked &&
        (std::fflush(stdout) != 0 || std::ferror(stdout) != 0))
        warn("WARNING: Cannot write standard output!\n");
    return status;
}
