#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fail.h"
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
        folder.write("T.FRT", head + pad.append(tail));
        frame_table = {};
        read_text_file(path.c_str());
        EXPECT_EQ(frame_table[2], entry2);
        EXPECT_EQ(frame_table[3], frame_entry{});
    }
}

// A byte-order mark is passed over even when the first reads hold only
// part of it, as they may from a pipe, or the mark alone.
TEST(ReadTextFile, MarkOverSeveralReads)
{
    const std::vector<std::vector<std::string>> splits = {
        {"\xef", "\xbb", "\xbf.1.2\n$2\n1 2 3 4 5 6 7\n"},
        {"\xef\xbb\xbf", ".1.2\n$2\n1 2 3 4 5 6 7\n"},
    };
    for (const auto& pieces : splits) {
        SCOPED_TRACE(pieces.size());
        scratch folder;
        const std::string path = folder.path("T.FRT");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::thread writer([&path, &pieces] {
            // A reader that gave up early makes the writes fail, not the
            // test.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            int fd = ::open(path.c_str(), O_WRONLY);
            for (const std::string& piece : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (::write(fd, piece.data(), piece.size()) < 0)
                    break;
            }
            ::close(fd);
        });
        frame_table = {};
        int status = 0;
        try {
            read_text_file(path.c_str());
        } catch (const run_end& end) {
            status = end.status;
        }
        writer.join();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(frame_table[2], (frame_entry{1, 2, 3, 4, 5, 6, 7}));
    }
}

// What a read stored is told of that read alone, though the tables live on
// from one read to the next.
TEST(ReadTextFile, EntriesReadAreThoseOfTheLastRead)
{
    scratch folder;
    const std::string path = folder.path("T.FRT");
    folder.write("T.FRT", ".1.2\n$5\n1 2 3 4 5 6 7\n");
    read_text_file(path.c_str());
    folder.write("T.FRT", ".1.2\n$6\n1 2 3 4 5 6 7\n");
    read_text_file(path.c_str());
    EXPECT_FALSE(text_entry_read(5));
    EXPECT_TRUE(text_entry_read(6));
}
