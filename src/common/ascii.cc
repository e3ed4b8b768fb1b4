#include "common/ascii.h"

static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(const char* a, const char* b)
{
    for (; lower(*a) == lower(*b); ++a, ++b)
        if (*a == '\0')
            return true;
    return false;
}
