/*
 * Sends bytes straight to an opened device or pipe; a failed open is returned to the caller, while
 * a failed write goes to file_fail() with the caller's routine.
 */
#include "exe/write_stream.h"

bool stream_begin(stream_out& w, const file_place& p, const char* path)
{
    w.f.path = path;
    return os_open_at(p.in.folder, p.name.data(), os_access::write_stream,
                      w.f.handle);
}

void stream_write(stream_out& w, const void* buf, std::size_t size,
                  const char* routine)
{
    if (!os_write(w.f.handle, buf, size))
        file_fail(w.f, routine, "write");
}

void stream_commit(stream_out& w, const char* routine)
{
    file_close(w.f, routine);
}
