// The journal as the tests make and name it: its bytes for a file as it is
// now, its name beside that file, and what runs say of it.
#ifndef QUILLORN_TESTS_E2E_JOURNAL_H
#define QUILLORN_TESTS_E2E_JOURNAL_H

#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"
#include "game_layout.h"

inline std::string le64(std::uint64_t v)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(v >> (8 * i));
    return bytes;
}

// FNV-1a, 64 bits.
inline std::uint64_t checksum(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : bytes)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h;
}

// What the program records of the file at `path` beyond its volume and
// index: its generation and birth time, 0 where the system gives none.
inline void stamp_of(const std::string& path, std::uint64_t& generation,
                     std::uint64_t& born)
{
    generation = 0;
    born = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    int version = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &version) == 0)
        generation = static_cast<std::uint32_t>(version);
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &st) == 0 &&
        (st.stx_mask & STATX_BTIME) != 0)
        born = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000U +
               st.stx_btime.tv_nsec;
    ::close(fd);
}

// A file system of its own on `folder` where the folder's device number
// ends in a zero byte, as that of the machine's own disk may: a journal's
// header holds that number, and a zero there hides a write that strays
// over it. Only root mounts one; it goes at the end of its scope, before
// the folder does.
struct own_volume {
    std::string dir;
    int mounted = 0;

    explicit own_volume(const scratch& folder) : dir(folder.dir)
    {
        // Private, as the scratch folder is, so that files are written in
        // place there as they are in it.
        const char* options = "size=8m,mode=0700";
        struct stat st {};
        while (mounted < 2 && ::stat(dir.c_str(), &st) == 0 &&
               (st.st_dev & 0xff) == 0 &&
               ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0)
            ++mounted;
    }
    ~own_volume()
    {
        for (; mounted > 0; --mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    own_volume(const own_volume&) = delete;
    own_volume& operator=(const own_volume&) = delete;
};

// The whole journal of the file at `path` as it is now, `old_size` bytes
// long before, with `region` its old bytes at `offset`; `other` names the
// file next to it instead, `reborn` one that had its index before it.
inline std::string journal_of(const std::string& path, std::uint64_t old_size,
                              std::uint64_t offset, const std::string& region,
                              bool other = false, bool reborn = false)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    std::uint64_t generation = 0;
    std::uint64_t born = 0;
    stamp_of(path, generation, born);
    if (reborn) {
        ++generation;
        ++born;
    }
    std::string bytes = std::string("QLRNJRN\2", 8) + le64(st.st_dev) +
                        le64(st.st_ino + (other ? 1 : 0)) + le64(generation) +
                        le64(born) + le64(old_size) + le64(offset) +
                        le64(region.size()) + region;
    return bytes + le64(checksum(bytes));
}

// The journal's path in `folder` of the file there at `name`
// ("SUB/T.FRT" has "SUB/.quillorn-journal-...").
inline std::string journal_at(const scratch& folder, const std::string& name)
{
    std::size_t slash = name.rfind('/');
    std::string sub =
        slash == std::string::npos ? "" : name.substr(0, slash + 1);
    return sub + journal_name(folder.path(name));
}

// Bytes that no text or table is: what a run cut short left in the file.
inline std::string noise(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245U + 12345U;
        bytes[i] = static_cast<char>(seed >> 16);
    }
    return bytes;
}

inline std::string undone(const std::string& name)
{
    return "WARNING: A run cut short was undone: " + name +
           " has its old bytes back\n";
}

// `journal` as the message gives it: its folder's path, then its name.
inline std::string left_alone(const std::string& journal)
{
    return "WARNING: " + journal +
           " was left alone: this run may not roll it back\n";
}

// The refusal of a file whose journal was left alone.
inline std::string refused(const std::string& verb, const std::string& name,
                           const std::string& journal)
{
    return "Error: file_open(): Cannot " + verb + " " + name +
           "! Its journal " + journal + " was left alone.\n";
}

inline const std::string HALF_PATCHED = game_with_table(flipped_table());

// The journal of doom.exe that a patch run leaves once it is whole: the
// old table, over which the run had begun to write the flipped one.
inline std::string game_journal(const scratch& folder)
{
    return journal_of(folder.path("doom.exe"), 580391, GAME_TABLE_OFFSET,
                      fixture_table());
}

#endif
