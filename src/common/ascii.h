// Text compared as the program compares names and options: ASCII letters
// without regard to case, every other byte as it is, in every locale.
#ifndef QUILLORN_COMMON_ASCII_H
#define QUILLORN_COMMON_ASCII_H

/// True if `a` and `b` differ at most in the case of ASCII letters.
bool same_ignoring_case(const char* a, const char* b);

#endif
