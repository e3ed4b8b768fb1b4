#include <gtest/gtest.h>

#include <string>

#include "common/tables.h"
#include "e2e.h"
#include "patch/text_reader.h"

// The reader takes the file in pieces of 64 KiB; every byte that matters
// (CR, line break, digit, 0x1A, the first byte of a line) is moved across
// the edge of the first piece in turn.
TEST(ReadTextFile, PieceEdgesChangeNothing)
{
    const std::string head = ".FORVERISON 1.2\r\n\r\n\r\n#";
    const std::string tail = "\r\n$2\r\n12\r\n3 4 5 6 7 89\r\n"
                             "# comment\x1a\r\n$3\r\n1 1 1 1 1 1 1\r\n";
    const std::size_t edge = 1 << 16;
    const frame_entry entry2 = {12, 3, 4, 5, 6, 7, 89};
    scratch folder;
    const std::string path = folder.path("T.FRT");
    for (std::size_t at = 0; at <= tail.size(); ++at) {
        SCOPED_TRACE(at);
        std::string pad(edge - head.size() - at, 'x');
        folder.write("T.FRT", head + pad + tail);
        frame_table = {};
        read_text_file(path.c_str());
        EXPECT_EQ(frame_table[2], entry2);
        EXPECT_EQ(frame_table[3], frame_entry{});
    }
}
