#include "patch/text_scan.h"

#include <bit>
#include <cstring>

static constexpr std::uint64_t ONES = 0x0101010101010101U;

// The 8 bytes at p, the first in the low byte.
static std::uint64_t load8(const unsigned char* p)
{
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&w, p, sizeof w);
    else
        for (std::size_t b = 0; b < sizeof w; ++b)
            w |= std::uint64_t{p[b]} << (8 * b);
    return w;
}

// Bit 7 of each byte of w set where the byte is from `low` to `high`, both
// below 0x80: eight bytes compared at once, none carrying into the next.
static std::uint64_t bytes_in(std::uint64_t w, std::uint64_t low,
                              std::uint64_t high)
{
    std::uint64_t seven = w & 0x7F * ONES;
    std::uint64_t at_least = seven + (0x80 - low) * ONES;
    std::uint64_t above = seven + (0x7F - high) * ONES;
    return at_least & ~above & ~w & 0x80 * ONES;
}

// Bit i set where byte i has bit 7 set: the multiplication gathers them
// into the top byte.
static std::uint64_t gather(std::uint64_t bits)
{
    return ((bits >> 7) * 0x0102040810204080U) >> 56;
}

void scan_words_portable(const unsigned char* p, std::size_t words,
                         std::uint64_t* digits, std::uint64_t* breaks)
{
    for (std::size_t w = 0; w < words; ++w, p += SCAN_WORD) {
        std::uint64_t d = 0;
        std::uint64_t b = 0;
        for (std::size_t k = 0; k < SCAN_WORD; k += 8) {
            std::uint64_t bytes = load8(p + k);
            d |= gather(bytes_in(bytes, '0', '9')) << k;
            b |= gather(bytes_in(bytes, '\n', '\n')) << k;
        }
        digits[w] = d;
        breaks[w] = b;
    }
}

#ifdef QUILLORN_SCAN_SSE2
// Stores the bits of the 16 bytes at p in the maps at `digits` and
// `breaks`. Adding 0x50 moves '0' to '9' to -128 to -119, below every
// other byte as a signed number, so that one compare finds the digits.
static void scan16(const unsigned char* p, unsigned char* digits,
                   unsigned char* breaks)
{
    __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(0x50)),
                                   _mm_set1_epi8(-118));
    __m128i nl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
    auto d = static_cast<std::uint16_t>(_mm_movemask_epi8(digit));
    auto b = static_cast<std::uint16_t>(_mm_movemask_epi8(nl));
    std::memcpy(digits, &d, sizeof d);
    std::memcpy(breaks, &b, sizeof b);
}

void scan_words_sse2(const unsigned char* p, std::size_t words,
                     std::uint64_t* digits, std::uint64_t* breaks)
{
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t w = 0; w < words; ++w, p += SCAN_WORD) {
        auto* d = reinterpret_cast<unsigned char*>(digits + w);
        auto* b = reinterpret_cast<unsigned char*>(breaks + w);
        scan16(p, d, b);
        scan16(p + 16, d + 2, b + 2);
        scan16(p + 32, d + 4, b + 4);
        scan16(p + 48, d + 6, b + 6);
    }
}
#endif

void scan_words(const unsigned char* p, std::size_t words,
                std::uint64_t* digits, std::uint64_t* breaks)
{
#ifdef QUILLORN_SCAN_SSE2
    scan_words_sse2(p, words, digits, breaks);
#else
    scan_words_portable(p, words, digits, breaks);
#endif
}
