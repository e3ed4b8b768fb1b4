// A temporary file beside the file it stands in for. It is removed when its
// owner goes away, or when a signal ends the run, unless it was kept.
#ifndef QUILLORN_EXE_TEMP_FILE_H
#define QUILLORN_EXE_TEMP_FILE_H

#include <array>

#include "exe/platform_files.h"
#include "exe/platform_names.h"

struct temp_file {
    std::array<char, OS_PATH_SIZE> path{};  // empty when there is none
    int slot = -1;                          // where the signal handler finds it

    temp_file() = default;
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    temp_file(temp_file&& other) noexcept;
    temp_file& operator=(temp_file&& other) noexcept;
    ~temp_file();
};

/// True while `t` names a file.
bool temp_exists(const temp_file& t);

/// Creates a new file in the folder of `beside`, under a name that no other
/// file has, opened for reading and writing into `handle`, with `access`
/// create_new or create_private. False if none can be made there.
bool temp_make(temp_file& t, const char* beside, os_file& handle,
               os_access access = os_access::create_new);

/// The file now has another name, or stays as it is: nothing removes it.
void temp_keep(temp_file& t);

/// Removes the file now. False if that failed; it is forgotten either way.
bool temp_remove(temp_file& t);

#endif
