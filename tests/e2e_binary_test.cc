#include <gtest/gtest.h>

#include "e2e.h"

TEST(BinaryPatch, RoundTrip)
{
    std::string table = fixture_table();
    check_case({"rb then file", {"-rb", "t"}, {}, 0,
                "Frame table retrieved from DOOM.EXE and written to T.FRB\n", "",
                {{"T.FRB", bin_file(table)}}});
}
