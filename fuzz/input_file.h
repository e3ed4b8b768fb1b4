// The fuzz input as a file the readers can open by name: one scratch file,
// rewritten for every input. (A name through /proc/self/fd would not do:
// the program follows links itself, and that one leads to no name.)
#ifndef QUILLORN_FUZZ_INPUT_FILE_H
#define QUILLORN_FUZZ_INPUT_FILE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Writes all `size` bytes at `offset`.
inline bool write_all_at(int fd, const void* buf, std::size_t size,
                         off_t offset)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

/// Makes the file hold `prefix_size` bytes of `prefix`, then the input.
inline const char* input_file(const std::uint8_t* data, std::size_t size,
                              const void* prefix = nullptr,
                              std::size_t prefix_size = 0)
{
    static int fd = -1;
    static std::array<char, 4096> path{};
    if (fd < 0) {
        const char* dir = std::getenv("TMPDIR");
        (void)std::snprintf(path.data(), path.size(), "%s/quillorn-fuzz-XXXXXX",
                            dir != nullptr && *dir != '\0' ? dir : "/tmp");
        fd = ::mkstemp(path.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        std::atexit([] { (void)::unlink(path.data()); });
    }
    // Cutting to the new length last keeps the pages of the last input.
    if (!write_all_at(fd, prefix, prefix_size, 0) ||
        !write_all_at(fd, data, size, static_cast<off_t>(prefix_size)) ||
        ::ftruncate(fd, static_cast<off_t>(prefix_size + size)) != 0) {
        std::perror("input_file");
        std::abort();
    }
    return path.data();
}

#endif
