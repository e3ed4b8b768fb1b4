/*
 * Compares names byte by byte, folding only A to Z, independent of the locale.
 */
#include "common/ascii.h"

static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The loop also stops where b ends, as its zero differs from a's character; the final comparison
// then tells equal ends from a mismatch.
bool same_name(const char* a, const char* b)
{
    for (; *a != '\0' && lower(*a) == lower(*b); ++a, ++b) {
    }
    return lower(*a) == lower(*b);
}
