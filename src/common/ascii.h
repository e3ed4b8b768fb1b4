// Text compared the way the patch files' home system compares names: ASCII
// letters without regard to case, every other byte as it is.
#ifndef QUILLORN_COMMON_ASCII_H
#define QUILLORN_COMMON_ASCII_H

/// True if `a` and `b` are equal without regard to ASCII case.
bool same_name(const char* a, const char* b);

#endif
