// Helpers on zero-terminated character arrays and text utilities on BtStr.
// None keeps state.
#ifndef KVRN_BASE_BTSTRUTIL_H
#define KVRN_BASE_BTSTRUTIL_H

#include <cstdarg>
#include <cstddef>

#include "base/btstr.h"

// The size arguments are for the caller's bookkeeping only: they do not limit
// what is written. REQUIRES: dst has room for the result.
char* BtStrCpy(char* dst, size_t size, const char* src);
// As strncpy: at most n characters, zero-filled up to n, no terminator when src
// has n or more characters.
char* BtStrNCpy(char* dst, size_t size, const char* src, size_t n);
char* BtStrCat(char* dst, size_t size, const char* src);
// A malloc-ed copy (release with free), or null when allocation fails.
char* BtStrDCpy(const char* src);
// Enlarges the malloc-ed s with realloc, appends t and returns the possibly
// moved text; s must not be used afterwards. Null when allocation fails (s is
// then still valid and owned by the caller).
char* BtStrDCat(char* s, const char* t);
// Last occurrence of c in s, or null.
char* BtStrFindLast(const char* s, char c);
char* BtStrLTrim(char* s);
char* BtStrRTrim(char* s);
char* BtStrTrim(char* s);
// 0 when equal ignoring case; otherwise (signed char)b[i] - (signed char)a[i] at
// the first difference.
int BtStrICmp(const char* a, const char* b);
int BtStrINCmp(const char* a, const char* b, size_t n);
// As vsnprintf/snprintf: at most n bytes with the terminator; returns the
// length of the full output.
int BtVSNPrintF(char* buf, size_t n, const char* format, va_list args);
int BtSPrintF(char* buf, size_t n, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Lines of at most width columns where possible: breaks at spaces, tabs and
// line feeds; a word longer than width overruns. REQUIRES tabWidth > 0 (a
// smaller value is taken as 1).
BtStr BtWrapString(const BtStr& text, int width, int tabWidth);
// Negative, 0 or positive; runs of digits at the same place compare by value,
// so frame9 < frame10.
int BtNumericCmp(const BtStr& a, const BtStr& b);
// Replaces $NAME references by the variables' values; unset references stay.
// A value is not expanded again inside itself, so self-reference terminates.
BtStr* BtStrExpandEnv(BtStr* text);
// Replaces each occurrence of the value of variable name in path by "$name/"
// and then "//" by "/"; true when it did. An unset or empty variable does nothing.
bool BtStrPathSubEnv(BtStr* path, const BtStr& name);

#endif  // KVRN_BASE_BTSTRUTIL_H
