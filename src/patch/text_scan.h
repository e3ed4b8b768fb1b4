// What the bytes of a text patch file are, many at a time: bit maps of the
// decimal digits and of the line breaks in a buffer, and the value of a run
// of digits in one step. Each has two builds side by side: one with SSE2,
// and a portable one that works on eight bytes at once in a 64-bit word.
// The portable one is always built, so that a test can hold the two against
// each other; it is the one in use where SSE2 is missing, and where the
// build asks for the plain reader.
#ifndef QUILLORN_PATCH_TEXT_SCAN_H
#define QUILLORN_PATCH_TEXT_SCAN_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(QUILLORN_PLAIN_READER)
#define QUILLORN_SCAN_SSE2 1
#include <emmintrin.h>
#endif

/// Bytes a word of a bit map stands for.
inline constexpr std::size_t SCAN_WORD = 64;

/// For each of the `words` runs of 64 bytes at `p` (aligned on 16 bytes),
/// sets bit i of the next word of `digits` where byte i is a decimal digit
/// and bit i of the next word of `breaks` where it is a line break.
void scan_words(const unsigned char* p, std::size_t words,
                std::uint64_t* digits, std::uint64_t* breaks);

/// The portable build of scan_words.
void scan_words_portable(const unsigned char* p, std::size_t words,
                         std::uint64_t* digits, std::uint64_t* breaks);

/// The value of the n digits (1 to 16) that end at `end`, byte by byte.
inline std::uint64_t digits_value_portable(const unsigned char* end,
                                           std::size_t n)
{
    std::uint64_t v = 0;
    for (const unsigned char* p = end - n; p < end; ++p)
        v = v * 10 + static_cast<unsigned>(*p - '0');
    return v;
}

#ifdef QUILLORN_SCAN_SSE2
/// The SSE2 build of scan_words.
void scan_words_sse2(const unsigned char* p, std::size_t words,
                     std::uint64_t* digits, std::uint64_t* breaks);

/// Ten times the first digit of a lane plus its second, into its high
/// byte. Loaded from memory, so that the compiler keeps the multiplication
/// one instruction rather than turning it into shifts and adds.
inline const __m128i SCAN_PAIR_WEIGHTS = _mm_set1_epi16(0x0A01);

/// The value of the n digits (1 to 16) that end at `end`; the 16 bytes
/// before `end` are loaded. They are joined in lanes, digits into pairs,
/// pairs into fours, fours into eights, in place of a loop that would
/// branch on every digit.
inline std::uint64_t digits_value_sse2(const unsigned char* end, std::size_t n)
{
    // From 16 zero bytes then 16 bytes 0x0F, the mask that keeps the last
    // n bytes as digit values and makes those before them leading zeros.
    alignas(16) static constexpr unsigned char window[32] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F,
        0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
    __m128i x = _mm_and_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + n)));
    // A lane's low byte is its first digit and its high byte the second.
    __m128i pairs = _mm_srli_epi16(_mm_mullo_epi16(x, SCAN_PAIR_WEIGHTS), 8);
    __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x10064));
    __m128i eights =
        _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x12710));
    auto top = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
    auto low = static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
    return std::uint64_t{top} * 100000000 + low;
}
#endif

/// The value of the n digits (1 to 16) that end at `end`; the 16 bytes
/// before `end` must be readable.
inline std::uint64_t digits_value(const unsigned char* end, std::size_t n)
{
#ifdef QUILLORN_SCAN_SSE2
    return digits_value_sse2(end, n);
#else
    return digits_value_portable(end, n);
#endif
}

#endif
