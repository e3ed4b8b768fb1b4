/*
 * Builds names for temporary files and recognises them again. Both directions take the stem's
 * length from stem_length(), so a name made for a long file name is later matched with the same
 * cut. Nothing is kept between calls.
 */
#include "exe/temp_name.h"

#include <cstring>

#include "common/ascii.h"

static const char RANDOM_CHARS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
static const char EXTENSION[] = ".tmp";
static constexpr std::size_t TAIL = 1 + TEMP_RANDOM_LEN + sizeof EXTENSION - 1;

// How much of the file's name begins the temporary one: what leaves room
// for the rest in a name of 255 bytes, the most a folder surely takes, cut
// where a character of UTF-8 begins.
static std::size_t stem_length(const char* of)
{
    std::size_t full = std::strlen(of);
    std::size_t len = 255 - TAIL;
    if (full <= len)
        return full;
    // The first byte dropped is the one tested: with a two-byte character at 237 and 238, len
    // steps from 238 to 237 and the character is left out whole.
    while (len > 0 && (static_cast<unsigned char>(of[len]) & 0xC0) == 0x80)
        --len;
    return len;
}

void temp_name_make(char* out, const char* of, const unsigned char* bytes)
{
    std::size_t len = stem_length(of);
    std::memcpy(out, of, len);
    out[len++] = '-';
    for (std::size_t i = 0; i < TEMP_RANDOM_LEN; ++i)
        out[len++] = RANDOM_CHARS[bytes[i] % (sizeof RANDOM_CHARS - 1)];
    std::memcpy(out + len, EXTENSION, sizeof EXTENSION);
}

static bool same_stem(const char* name, const char* of, std::size_t len,
                      bool any_case)
{
    if (!any_case)
        return std::strncmp(name, of, len) == 0;
    char a[256];
    char b[256];
    std::memcpy(a, name, len);
    std::memcpy(b, of, len);
    a[len] = '\0';
    b[len] = '\0';
    return same_name(a, b);
}

bool temp_name_of(const char* name, const char* of, bool any_case)
{
    std::size_t len = stem_length(of);
    std::size_t total = len + TAIL;
    // The length is compared first, which keeps the later indexes inside `name`. For "A.EXE" total
    // is 5 + 17 = 22, with the dash at 5 and the extension at 18.
    if (std::strlen(name) != total || !same_stem(name, of, len, any_case) ||
        name[len] != '-' ||
        std::strcmp(name + total - (sizeof EXTENSION - 1), EXTENSION) != 0)
        return false;
    // strchr() would also find the NUL that ends RANDOM_CHARS, but the length check has ruled out
    // a NUL here.
    for (std::size_t i = len + 1; i < len + 1 + TEMP_RANDOM_LEN; ++i)
        if (std::strchr(RANDOM_CHARS, name[i]) == nullptr)
            return false;
    return true;
}
