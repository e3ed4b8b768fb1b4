// The text reader against a plain model of the reading rules, on many
// random files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/fail.h"
#include "common/tables.h"
#include "e2e.h"
#include "patch/text_reader.h"

namespace {

struct outcome {
    int status = 0;
    std::string err;
    std::array<frame_entry, FRAME_COUNT> table{};
};

const std::string MARK = "\xef\xbb\xbf";

// The reading rules over the whole text at once, written plainly: a
// byte-order mark that starts the text is passed over, the data ends at
// 0x1A, CR bytes are dropped, a read takes the next line (the last one
// needs no line break) or finds none, and only the first byte of a line and
// its runs of digits count.
class model {
public:
    model(const std::string& text, const std::string& path) : path_(path)
    {
        const std::size_t from_byte = text.starts_with(MARK) ? MARK.size() : 0;
        const std::string cut =
            text.substr(from_byte, text.find('\x1a', from_byte) - from_byte);
        std::string data;
        for (std::size_t from = 0, cr = 0; from < cut.size(); from = cr + 1) {
            cr = std::min(cut.find('\r', from), cut.size());
            data.append(cut, from, cr - from);
        }
        std::size_t from = 0;
        for (std::size_t nl; (nl = data.find('\n', from)) != std::string::npos;
             from = nl + 1)
            lines_.push_back(data.substr(from, nl - from));
        if (from < data.size())
            lines_.push_back(data.substr(from));
    }

    outcome run()
    {
        for (bool more = header_accepted(); more;)
            more = next_entry();
        return out_;
    }

private:
    bool header_accepted()
    {
        do
            read();
        while (!at_end_ && !starts('.'));
        if (at_end_)
            return failed("Error: .FORVERSION field not found in " + path_ +
                          "\n");
        if (float v = version(); v != 1.2F)
            return failed(
                "This software only works with patch files for DOOM 1.2\n" +
                format("The DOOM version for %s to work with is %f.1\n",
                       path_.c_str(), static_cast<double>(v)));
        return true;
    }

    // Reads up to and through the next entry; false at the end or when
    // the reading fails.
    bool next_entry()
    {
        while (!at_end_ && !starts('$'))
            read();
        if (at_end_)
            return false;
        std::vector<std::string> heading = runs();
        auto entry =
            static_cast<short>(heading.empty() ? 0 : wrapped(heading.front()));
        for (int field = 0; field < FRAME_FIELDS;) {
            read();
            if (at_end_ || starts('$'))
                return failed(format("\nError: read_text_file(): Entry "
                                     "too short at line %d\n",
                                     count_));
            if (entry < 0 || entry >= FRAME_COUNT) {
                out_.err += format("WARNING: Line %d: %d is an invalid "
                                   "entry number - ignored\n",
                                   count_, entry);
                return true;
            }
            for (const std::string& run : runs())
                if (field < FRAME_FIELDS)
                    out_.table[entry][field++] = saturated(run);
        }
        return true;
    }

    void read()
    {
        ++count_;
        if (next_ == lines_.size())
            at_end_ = true;
        else
            line_ = lines_[next_++];
    }

    bool starts(char c) const
    {
        return !line_.empty() && line_[0] == c;
    }

    std::vector<std::string> runs() const
    {
        static const char* const digits = "0123456789";
        std::vector<std::string> found;
        std::size_t i = line_.find_first_of(digits);
        while (i != std::string::npos) {
            std::size_t j = line_.find_first_not_of(digits, i);
            found.push_back(line_.substr(i, j - i));
            i = line_.find_first_of(digits, j);
        }
        return found;
    }

    // From the first digit: digits, "." and digits, an exponent.
    float version() const
    {
        std::size_t i = 0;
        while (i < line_.size() && !digit(line_, i))
            ++i;
        std::size_t j = i;
        while (digit(line_, j))
            ++j;
        if (i == line_.size())
            return 0.0F;
        if (j < line_.size() && line_[j] == '.')
            for (++j; digit(line_, j);)
                ++j;
        if (j < line_.size() && (line_[j] == 'e' || line_[j] == 'E')) {
            std::size_t k = j + 1;
            if (k < line_.size() && (line_[k] == '+' || line_[k] == '-'))
                ++k;
            if (digit(line_, k)) {
                while (digit(line_, k))
                    ++k;
                j = k;
            }
        }
        return std::strtof(line_.substr(i, j - i).c_str(), nullptr);
    }

    static bool digit(const std::string& s, std::size_t i)
    {
        return i < s.size() && s[i] >= '0' && s[i] <= '9';
    }

    static std::uint32_t saturated(const std::string& run)
    {
        std::uint64_t v = 0;
        for (char c : run)
            v = std::min<std::uint64_t>(v * 10 + (c - '0'), UINT32_MAX);
        return static_cast<std::uint32_t>(v);
    }

    static std::uint16_t wrapped(const std::string& run)
    {
        unsigned v = 0;
        for (char c : run)
            v = (v * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFU;
        return static_cast<std::uint16_t>(v);
    }

    template <typename... T> static std::string format(const char* f, T... args)
    {
        std::array<char, 512> text{};
        (void)std::snprintf(text.data(), text.size(), f, args...);
        return text.data();
    }

    bool failed(const std::string& message)
    {
        out_.status = EXIT_FAILED;
        out_.err += message;
        return false;
    }

    std::string path_;
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
    int count_ = 0;
    bool at_end_ = false;
    std::string line_;
    outcome out_;
};

// Random text patch files, mostly well formed, with the bytes that matter
// to the reader mixed in: CR anywhere, 0x1A, long digit runs, long lines,
// and a filler line that puts the edge of the reader's first 64 KiB piece
// somewhere inside the entries, or goes across it.
class generator {
public:
    explicit generator(std::uint32_t seed) : rng_(seed)
    {
    }

    std::string file()
    {
        eol_ = pick(5) == 0 ? "\n" : "\r\n";
        std::string body;
        int entries = pick(12);
        for (int i = 0; i < entries; ++i)
            body += entry();
        std::string head = pick(8) == 0 ? MARK : "";
        head += header();
        if (pick(3) == 0)
            return head + body;
        std::size_t edge = 1 << 16;
        std::size_t at = pick(static_cast<int>(body.size() + 1));
        std::size_t used = head.size() + eol_.size();
        std::size_t size = used + at < edge ? edge - used - at : 1;
        if (pick(4) == 0)
            size = edge - used + pick(100);  // across the edge
        std::string filler(size, ' ');
        filler[0] = pick(2) == 0 ? '#' : '\r';
        return head + filler + eol_ + body;
    }

private:
    int pick(int n)
    {
        return static_cast<int>(rng_() % static_cast<std::uint32_t>(n));
    }

    std::string header()
    {
        static const std::array<const char*, 4> good = {
            ".FORVERISON 1.2", ".FORVERSION 1.2", ". 1.20", ".1.2e0x"};
        static const std::array<const char*, 3> bad = {".FORVERISON 1.3", ".",
                                                       "FORVERISON 1.2"};
        std::string head = pick(4) == 0 ? "junk 1.3" + eol_ : "";
        head += pick(10) == 0 ? bad[pick(bad.size())] : good[pick(good.size())];
        return mess(head) + eol_ + eol_ + eol_;
    }

    std::string number()
    {
        switch (pick(10)) {
        case 0:
            return digits(pick(100) == 0 ? 66000 : 11 + pick(15));
        case 1:
            return pick(2) == 0 ? "4294967295" : "4294967296";
        case 2:
            return std::string(pick(20), '0') + digits(1 + pick(6));
        default:
            return digits(1 + pick(10));
        }
    }

    std::string digits(int n)
    {
        std::string d;
        for (int i = 0; i < n; ++i)
            d += static_cast<char>('0' + pick(10));
        return d;
    }

    std::string separator()
    {
        static const std::string kinds = std::string("\t-.,;xE+") + '\0';
        std::string sep(1 + pick(pick(8) == 0 ? 40 : 10), ' ');
        if (pick(100) == 0)
            sep.append(60000 + pick(10000), ' ');
        if (pick(4) == 0)
            sep[pick(static_cast<int>(sep.size()))] =
                kinds[pick(static_cast<int>(kinds.size()))];
        return sep;
    }

    std::string entry()
    {
        std::string e = pick(6) == 0 ? "\r\r$" : "$";
        static const std::array<int, 6> edges = {511,   512,   32767,
                                                 32768, 65535, 65536};
        int n = pick(10) != 0  ? pick(512)
                : pick(2) == 0 ? edges[pick(edges.size())]
                               : 400 + pick(70000);
        if (pick(10) != 0)
            e +=
                mess(pick(2) == 0 ? std::to_string(n)
                                  : " Entry #" + std::to_string(n) + " -- S9X");
        e += eol_;
        int values = pick(30) == 0 ? pick(10) : 7;
        std::string line;
        for (int v = 0; v < values; ++v) {
            line += number() + separator();
            if (pick(6) == 0) {
                e += mess(line) + eol_;
                line.clear();
            }
        }
        e += mess((pick(6) == 0 ? "\r" : "") + line) + eol_;
        if (pick(4) == 0)
            e += mess("# note 12 " + std::string(pick(3) == 0 ? 300 : 5, 'x')) +
                 eol_;
        return e + (pick(3) == 0 ? "" : eol_);
    }

    // The line with a byte that matters put somewhere in it, now and then;
    // a byte-order mark, now and then, which counts only at the start.
    std::string mess(std::string line)
    {
        static const std::string bytes = "\r\r\r\r\n\n$.0\x1a";
        if (pick(8) == 0) {
            std::size_t at = pick(static_cast<int>(line.size() + 1));
            char c = bytes[pick(static_cast<int>(bytes.size()))];
            if (c == '\x1a' && pick(4) != 0)
                c = '\r';
            line.insert(at, 1, c);
        }
        if (pick(40) == 0)
            line.insert(pick(static_cast<int>(line.size() + 1)), MARK);
        return line;
    }

    std::mt19937 rng_;
    std::string eol_;
};

// The reader's outcome on the file at `path`.
outcome read_outcome(const std::string& path)
{
    outcome got;
    frame_table = {};
    testing::internal::CaptureStderr();
    try {
        read_text_file(path.c_str());
    } catch (const run_end& end) {
        got.status = end.status;
    }
    got.err = testing::internal::GetCapturedStderr();
    got.table = frame_table;
    return got;
}

// Keeps a file that the reader got wrong in the test's working folder, and
// returns its full name.
std::string keep_input(const std::string& text, std::uint32_t seed)
{
    std::string name = "text_reader_seed_" + std::to_string(seed) + ".frt";
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
    return out.flush() ? std::filesystem::absolute(name).string()
                       : "nowhere (" + name + " cannot be written)";
}

int first_difference(const outcome& got, const outcome& want)
{
    int n = 0;
    while (n < FRAME_COUNT && got.table[n] == want.table[n])
        ++n;
    return n;
}

}  // namespace

// The reader against the model above on many random files, each made from
// a seed of its own: the same status, messages and table every time. A
// file they disagree on is kept, and the failure names it and its seed.
TEST(ReadTextFile, AgreesWithAPlainModelOfTheRules)
{
    static constexpr std::uint32_t FIRST_SEED = 20261221;
    scratch folder;
    const std::string path = folder.path("T.FRT");
    for (std::uint32_t seed = FIRST_SEED; seed < FIRST_SEED + 1500; ++seed) {
        std::string text = generator(seed).file();
        folder.write("T.FRT", text);
        outcome want = model(text, path).run();
        outcome got = read_outcome(path);
        if (got.status == want.status && got.err == want.err &&
            got.table == want.table)
            continue;
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(first_difference(got, want), FRAME_COUNT)
            << "the first entry that differs";
        FAIL() << "seed " << seed << ": the input, read as " << path
               << ", is kept in " << keep_input(text, seed);
    }
}
