#include "exe/path_match.h"

#include <cstring>

#include "common/ascii.h"
#include "exe/platform/platform_names.h"
#include "exe/temp_name.h"

namespace {

// The search for one part of a path among the entries of its folder.
struct part_search {
    char want[OS_PATH_SIZE];  // the part as written
    char* path;               // the folder so far; entries are tried after it
    std::size_t folder;       // length of the folder in `path`
    std::size_t size;         // room in `path`
    name_filter accept;       // what kind of entry the part must be
    bool last;                // the last part of the path
    char best[OS_PATH_SIZE];
    bool found;
};

}  // namespace

// The leftovers of the last part that a listing saw, for temp_clean.
static constexpr std::size_t NOTED = 8;
static char noted[NOTED][256];
static std::size_t noted_count = 0;

const char* match_noted(std::size_t i)
{
    return i < noted_count ? noted[i] : nullptr;
}

static void note(const part_search& s, const char* name, std::size_t len)
{
    if (s.last && noted_count < NOTED && len < sizeof noted[0] &&
        temp_name_of(name, s.want, true))
        std::memcpy(noted[noted_count++], name, len + 1);
}

static bool is_folder(const char* path)
{
    os_info info;
    return os_stat_path(path, info) && info.kind == os_kind::directory;
}

// Only a file counts: not a folder, not a link that leads nowhere.
static bool is_file(const char* path)
{
    os_info info;
    return os_stat_path(path, info) &&
           (info.kind == os_kind::regular || info.kind == os_kind::other);
}

// The name must exist as written before its kind is asked: a file system
// that ignores case finds a file under any spelling.
static bool passes(const char* path, name_filter accept)
{
    return os_exists(path) && accept(path);
}

static void consider(const char* name, void* ctx)
{
    auto* s = static_cast<part_search*>(ctx);
    std::size_t len = std::strlen(name);
    note(*s, name, len);
    if (!same_name(name, s->want) || s->folder + len >= s->size ||
        (s->found && std::strcmp(name, s->best) >= 0))
        return;
    std::memcpy(s->path + s->folder, name, len + 1);
    if (passes(s->path, s->accept)) {
        std::memcpy(s->best, name, len + 1);
        s->found = true;
    }
}

// Puts the part into `path` in upper case (`up`) or lower case; true if
// that spelling is not the one written.
static bool respell(part_search& s, bool up)
{
    char* part = s.path + s.folder;
    for (char* c = part; *c != '\0'; ++c) {
        if (up && *c >= 'a' && *c <= 'z')
            *c = static_cast<char>(*c - 'a' + 'A');
        else if (!up && *c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c - 'A' + 'a');
    }
    return std::strcmp(part, s.want) != 0;
}

// Lists the folder that `path` holds (`folder` bytes) for the best match.
static void list_for(part_search& s)
{
    s.found = false;
    if (s.last)
        noted_count = 0;
    char folder[OS_PATH_SIZE];
    std::memcpy(folder, s.path, s.folder);
    folder[s.folder] = '\0';
    (void)os_list_dir(s.folder == 0 ? "." : folder, consider, &s);
}

// Appends the part `want` to the folder that `path` holds (`folder` bytes),
// as the disk spells it. The usual spellings are tried by name first, so
// that a folder is listed only where none of them exists.
static void match_part(part_search& s)
{
    std::size_t len = std::strlen(s.want);
    std::memcpy(s.path + s.folder, s.want, len + 1);
    if (passes(s.path, s.accept) ||
        (respell(s, true) && passes(s.path, s.accept)) ||
        (respell(s, false) && passes(s.path, s.accept)))
        return;
    list_for(s);
    std::memcpy(s.path + s.folder, s.found ? s.best : s.want,
                std::strlen(s.found ? s.best : s.want) + 1);
}

bool match_path(const char* path, char* out, std::size_t size,
                name_filter accept)
{
    if (std::strlen(path) >= size || size > OS_PATH_SIZE)
        return false;
    part_search s;
    s.path = out;
    s.size = size;
    std::size_t i = 0;
    std::size_t n = 0;
    for (;;) {
        while (path[i] != '\0' && os_is_separator(path[i]))
            out[n++] = path[i++];
        if (path[i] == '\0') {
            out[n] = '\0';
            return true;
        }
        std::size_t end = i;
        while (path[end] != '\0' && !os_is_separator(path[end]))
            ++end;
        std::memcpy(s.want, path + i, end - i);
        s.want[end - i] = '\0';
        s.last = path[end] == '\0';
        s.folder = n;
        s.accept = !s.last ? is_folder : accept != nullptr ? accept : is_file;
        match_part(s);
        n = end;  // a match is as long as the part it matches
        i = end;
    }
}
