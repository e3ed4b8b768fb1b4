/*
 * Checks the digit and line-break bit maps and the values of digit runs against plain answers
 * worked out byte by byte. The first test hands one buffer of random bytes to each build of the
 * scanner in turn; the second writes a run of digits among random bytes and holds every build's
 * value against std::stoull. Each round seeds its own generator from the loop counter, so its
 * bytes can be made again from the seed alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "patch/text_scan.h"

namespace {

using scan_fn = void (*)(const unsigned char*, std::size_t, std::uint64_t*,
                         std::uint64_t*);

struct scan_build {
    const char* name;
    scan_fn scan;
};

// Bytes near the ones that matter: each digit and the line break, with and
// without the top bit, their neighbours, and any byte at all.
unsigned char random_byte(std::mt19937& rng)
{
    static const std::string near = "/0123456789:\t\n\v\r ";
    auto pick = static_cast<unsigned char>(
        near[rng() % static_cast<std::uint32_t>(near.size())]);
    // One draw in four sets the top bit, so that '0' (0x30) becomes 0xB0, which must not count as
    // a digit.
    switch (rng() % 4) {
    case 0:
        return static_cast<unsigned char>(pick | 0x80U);
    case 1:
        return static_cast<unsigned char>(rng());
    default:
        return pick;
    }
}

}  // namespace

// Every build of the scanner against the definition, byte by byte.
TEST(TextScan, BitMapsOfDigitsAndLineBreaks)
{
    std::vector<scan_build> builds = {{"chosen", scan_words},
                                      {"portable", scan_words_portable}};
#ifdef QUILLORN_SCAN_SSE2
    builds.push_back({"sse2", scan_words_sse2});
#endif
    static constexpr std::size_t WORDS = 64;
    // The scanner needs 16-byte alignment: the SSE2 build uses an aligned load, which may fault at
    // any other address.
    alignas(16) std::array<unsigned char, WORDS * SCAN_WORD> bytes{};
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        for (unsigned char& b : bytes)
            b = random_byte(rng);
        for (const scan_build& build : builds) {
            SCOPED_TRACE(build.name);
            std::array<std::uint64_t, WORDS> digits{};
            std::array<std::uint64_t, WORDS> breaks{};
            build.scan(bytes.data(), WORDS, digits.data(), breaks.data());
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                // Byte 70 is looked up as bit 6 of word 1: 70 / 64 = 1 and 70 % 64 = 6.
                std::uint64_t bit = std::uint64_t{1} << (i % SCAN_WORD);
                bool digit = bytes[i] >= '0' && bytes[i] <= '9';
                ASSERT_EQ((digits[i / SCAN_WORD] & bit) != 0, digit) << i;
                ASSERT_EQ((breaks[i / SCAN_WORD] & bit) != 0, bytes[i] == '\n')
                    << i;
            }
        }
    }
}

// The value of every length of run, with bytes of any kind before it.
TEST(TextScan, DigitsValue)
{
    std::array<unsigned char, 40> bytes{};
    for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
        std::mt19937 rng(seed);
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(rng());
        // Seed 1 gives 2 digits, seed 15 gives 16 and seed 16 gives 1.
        std::size_t n = 1 + seed % 16;
        // The end lies 16 to 35 bytes in, so the 16 bytes that the SSE2 build loads before it stay
        // inside the array, however short the run.
        unsigned char* end = bytes.data() + 16 + rng() % 20;
        std::string digits;
        for (unsigned char* p = end - n; p < end; ++p) {
            *p = static_cast<unsigned char>('0' + rng() % 10);
            digits += static_cast<char>(*p);
        }
        std::uint64_t want = std::stoull(digits);
        ASSERT_EQ(digits_value_portable(end, n), want) << digits;
        ASSERT_EQ(digits_value(end, n), want) << digits;
#ifdef QUILLORN_SCAN_SSE2
        ASSERT_EQ(digits_value_sse2(end, n), want) << digits;
#endif
    }
}
