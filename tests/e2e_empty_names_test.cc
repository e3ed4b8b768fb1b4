// Operands that name no file: empty, as a script's unset variable gives, or
// with nothing before the extension. Each would stand for a hidden file
// named by the extension alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "e2e_texts.h"

namespace {

// A command line with "N" where the operand under test goes, and the
// extension that operand gets.
struct named_command {
    std::vector<std::string> args;
    std::string shown;
    std::string ext;
    file_map before;
};

}  // namespace

// Refused before any file is touched, with the hidden file it would have
// read or written there, holding a patch that would apply.
TEST(EmptyNames, RefusedBeforeAnyFileIsTouched)
{
    const std::string text = crlf(TEXT_HEADER + "$1\n1 2 3 4 5 6 7\n");
    const std::string bin = bin_file(flipped_table());
    const named_command commands[] = {
        {{"-rt", "N"}, "-RT", ".FRT", {}},
        {{"-rb", "N"}, "-RB", ".FRB", {}},
        {{"-e", "N", "3", "3"}, "-E", ".FRT", {}},
        {{"-pt", "N"}, "-PT", ".FRT", {}},
        {{"-pb", "N"}, "-PB", ".FRB", {}},
        {{"-ct", "N", "b"}, "-CT", ".FRT", {}},
        {{"-ct", "t", "N"}, "-CT", ".FRB", {{"T.FRT", text}}},
        {{"-cb", "N", "t"}, "-CB", ".FRB", {}},
        {{"-cb", "b", "N"}, "-CB", ".FRT", {{"B.FRB", bin}}},
    };
    for (const named_command& command : commands) {
        std::string lower = command.ext == ".FRT" ? ".frt" : ".frb";
        // Each operand, with the folder of the hidden file it stands for.
        const std::pair<std::string, std::string> operands[] = {
            {"", ""},
            {lower, ""},
            {"sub/" + command.ext, "SUB/"},
            {"sub/", "SUB/"},
        };
        for (const auto& [given, folder] : operands) {
            std::vector<std::string> args = command.args;
            for (std::string& arg : args)
                if (arg == "N")
                    arg = given;
            file_map before = command.before;
            before[folder + command.ext] = command.ext == ".FRT" ? text : bin;
            check_case(
                {args[0] + " \"" + given + "\"",
                 args,
                 before,
                 255,
                 "",
                 "Error: set_ext(): " + command.shown + " needs a file name\n",
                 {}});
        }
    }
}
