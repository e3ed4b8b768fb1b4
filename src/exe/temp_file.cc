#include "exe/temp_file.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "exe/platform_process.h"

// The names a signal removes. A run has at most a few temporary files at
// once: the one being written and the one it starts over from.
static constexpr int SLOTS = 4;
static std::array<std::array<char, OS_PATH_SIZE>, SLOTS> registered;
static volatile std::sig_atomic_t in_use[SLOTS];

static void remove_registered()
{
    for (int i = 0; i < SLOTS; ++i)
        if (in_use[i] != 0)
            (void)os_remove(registered[i].data());
}

// Called with signals held, so that the handler never sees half a name.
static int take_slot(const char* path)
{
    static bool started = false;
    if (!started) {
        os_on_end(remove_registered);
        started = true;
    }
    for (int i = 0; i < SLOTS; ++i) {
        if (in_use[i] == 0) {
            std::memcpy(registered[i].data(), path, std::strlen(path) + 1);
            in_use[i] = 1;
            return i;
        }
    }
    return -1;
}

static void forget(temp_file& t)
{
    if (t.slot >= 0)
        in_use[t.slot] = 0;
    t.slot = -1;
    t.path[0] = '\0';
}

temp_file::temp_file(temp_file&& other) noexcept
{
    *this = std::move(other);
}

temp_file& temp_file::operator=(temp_file&& other) noexcept
{
    if (this != &other) {
        (void)temp_remove(*this);
        path = other.path;
        slot = std::exchange(other.slot, -1);
        other.path[0] = '\0';
    }
    return *this;
}

temp_file::~temp_file()
{
    (void)temp_remove(*this);
}

bool temp_exists(const temp_file& t)
{
    return t.path[0] != '\0';
}

bool temp_make(temp_file& t, const char* beside, os_file& handle,
               os_access access)
{
    (void)temp_remove(t);
    std::size_t folder = os_folder_length(beside);
    signal_hold hold;
    for (unsigned n = 0; n < 100; ++n) {
        std::memcpy(t.path.data(), beside, folder);
        int len = std::snprintf(t.path.data() + folder, t.path.size() - folder,
                                "quillorn-%lu-%u.tmp", os_process_id(), n);
        bool fits = len > 0 && folder + len < t.path.size();
        if (fits && os_open(t.path.data(), access, handle)) {
            t.slot = take_slot(t.path.data());
            if (t.slot >= 0)
                return true;
            (void)os_close(std::exchange(handle, OS_NO_FILE));
            (void)os_remove(t.path.data());
            break;
        }
        if (!fits || !os_exists(t.path.data()))
            break;
    }
    t.path[0] = '\0';
    return false;
}

void temp_keep(temp_file& t)
{
    signal_hold hold;
    forget(t);
}

bool temp_remove(temp_file& t)
{
    if (!temp_exists(t))
        return true;
    signal_hold hold;
    bool removed = os_remove(t.path.data());
    forget(t);
    return removed;
}
