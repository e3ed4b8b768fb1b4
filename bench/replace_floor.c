/* The least a program does to replace a file so that a power cut leaves
 * its old bytes or its new ones: write the new bytes beside it, flush
 * them, rename them over the old file and flush the folder.
 *
 *   replace_floor FROM TO   (TO in the current folder)
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void must(int ok, const char* what)
{
    if (!ok) {
        perror(what);
        exit(1);
    }
}

int main(int argc, char** argv)
{
    static char buf[1 << 16];
    char temp[4096];
    must(argc == 3, "usage: replace_floor FROM TO");
    must(snprintf(temp, sizeof temp, "%s.new", argv[2]) < (int)sizeof temp,
         "name");
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    must(in >= 0, argv[1]);
    int out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    must(out >= 0, temp);
    for (ssize_t n; (n = read(in, buf, sizeof buf)) != 0;)
        must(n > 0 && write(out, buf, (size_t)n) == n, "copy");
    must(fsync(out) == 0 && close(out) == 0 && close(in) == 0, "flush");
    must(rename(temp, argv[2]) == 0, "rename");
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(dir >= 0 && fsync(dir) == 0 && close(dir) == 0, "flush folder");
    return 0;
}
