#include "exe/path_match.h"

#include <cstring>

#include "common/ascii.h"
#include "exe/platform/platform_names.h"

namespace {

// The search for one part of a path among the entries of its folder.
struct part_search {
    char want[OS_PATH_SIZE];  // the part as written
    char* path;               // the folder so far; entries are tried after it
    std::size_t folder;       // length of the folder in `path`
    std::size_t size;         // room in `path`
    name_filter accept;       // what kind of entry the part must be
    char best[OS_PATH_SIZE];
    bool found;
};

}  // namespace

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
    if (!same_name(name, s->want) || s->folder + len >= s->size ||
        (s->found && std::strcmp(name, s->best) >= 0))
        return;
    std::memcpy(s->path + s->folder, name, len + 1);
    if (passes(s->path, s->accept)) {
        std::memcpy(s->best, name, len + 1);
        s->found = true;
    }
}

// Appends the part `want` to the folder that `path` holds (`folder` bytes),
// as the disk spells it.
static void match_part(part_search& s)
{
    std::size_t len = std::strlen(s.want);
    std::memcpy(s.path + s.folder, s.want, len + 1);
    if (passes(s.path, s.accept))
        return;
    s.found = false;
    char here[] = ".";
    if (s.folder == 0)
        (void)os_list_dir(here, consider, &s);
    else {
        char saved = s.path[s.folder];
        s.path[s.folder] = '\0';
        char folder[OS_PATH_SIZE];
        std::memcpy(folder, s.path, s.folder + 1);
        s.path[s.folder] = saved;
        (void)os_list_dir(folder, consider, &s);
    }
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
        bool last = path[end] == '\0';
        s.folder = n;
        s.accept = !last ? is_folder : accept != nullptr ? accept : is_file;
        match_part(s);
        n = end;  // a match is as long as the part it matches
        i = end;
    }
}
