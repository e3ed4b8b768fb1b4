/*
 * Turns raw command-line words into the values that commands use. Letters are raised in place,
 * option words are looked up, and entry numbers are reduced to 16 bits. set_ext runs its checks
 * before it writes to file_names, and fail() throws, so a refused name leaves its slot as it was.
 */
#include "cli/operands.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"
#include "common/fail.h"
#include "common/tables.h"
#include "exe/platform/platform_names.h"

// Indexed by EXT_TEXT and EXT_BINARY, so the order must match those constants.
static constexpr std::array<const char*, 2> ext_table = {".FRT", ".FRB"};

void upper_case(char* arg)
{
    for (; *arg != '\0'; ++arg)
        if (*arg >= 'a' && *arg <= 'z')
            *arg = static_cast<char>(*arg - 'a' + 'A');
}

bool find_option(char** argv, const char* word)
{
    // Stops only at a null pointer, so the array must end in one.
    for (; *argv != nullptr; ++argv)
        if (same_name(*argv, word))
            return true;
    return false;
}

// The last part of the path: dots in folder names start no extension.
static const char* find_base(const char* name)
{
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

void set_ext(const char* command, const char* name, int ext_index, int slot)
{
    const char* ext = ext_table[ext_index];
    const char* base = find_base(name);
    // The first dot counts, not the last: "T.FRB.FRB" yields ".FRB.FRB", which matches neither
    // extension.
    const char* dot = std::strchr(base, '.');
    if (dot != nullptr && !same_name(dot, ext))
        fail("Error: set_ext(): %s is not a valid extension\n", dot);
    // An empty operand, most often an unset variable of a script, would
    // otherwise make a hidden file named by the extension alone.
    if (dot == base || *base == '\0')
        fail("Error: set_ext(): %s needs a file name\n", command);
    if (os_is_device_name(name))
        fail("Error: set_ext(): %s is a device name\n", name);
    // An extension counts only when it is still to be added. Refusing a length equal to
    // FILE_NAME_SIZE keeps room for the terminating null.
    std::size_t len = std::strlen(name) + (dot ? 0 : std::strlen(ext));
    if (len >= FILE_NAME_SIZE)
        fail("Error: set_ext(): %s is too long\n", name);
    char* out = file_names[slot].data();
    std::strcpy(out, name);
    if (dot == nullptr)
        std::strcat(out, ext);
}

short parse_entry_number(const char* arg)
{
    while (*arg == ' ' || (*arg >= '\t' && *arg <= '\r'))
        ++arg;
    bool negative = *arg == '-';
    if (*arg == '+' || *arg == '-')
        ++arg;
    std::uint16_t v = 0;
    for (; *arg >= '0' && *arg <= '9'; ++arg)
        v = static_cast<std::uint16_t>(v * 10U +
                                       static_cast<unsigned>(*arg - '0'));
    // Negates modulo 65,536: "-32769" gives 65,536 - 32,769 = 32,767.
    if (negative)
        v = static_cast<std::uint16_t>(0U - v);
    return static_cast<short>(v);
}
