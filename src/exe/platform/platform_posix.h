// What the POSIX files of the platform layer share.
#ifndef QUILLORN_EXE_PLATFORM_POSIX_H
#define QUILLORN_EXE_PLATFORM_POSIX_H

#include <sys/stat.h>

#include "exe/platform/platform_files.h"

/// `info` for the file that `st` describes.
void posix_fill_info(const struct stat& st, os_info& info);

/// A second descriptor of `fd`, closed on exec where the system can.
int posix_dup(int fd);

/// os_open() of `path` in the folder `dir`, its last part never followed.
bool posix_open_at(int dir, const char* path, os_access access, os_file& f);

#endif
