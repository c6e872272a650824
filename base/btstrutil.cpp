/*
 * Offers C-style routines on character arrays and, built on BtStr, line wrapping, a comparison
 * that understands numbers, and the exchange of environment references and their values. The array
 * routines either change the caller's buffer or hand out malloc memory that the caller frees.
 * BtStrExpandEnv and BtStrPathSubEnv work in opposite directions: the first puts values in place
 * of "$" names, the second puts a "$" name in place of its value. Both change the string they are
 * given and look variables up through BtGetEnv.
 */
#include "base/btstrutil.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/btsystem.h"

namespace {

// The character functions of the C library are undefined for negative values, so bytes above 127
// must go through unsigned char, here and in upperChar.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

char upperChar(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

const char kMark = 127;  // stands for a "$" whose variable is not set

// A name runs up to one of these characters or the end of the text. Others, such as '.' or a
// second '$', belong to the name: "$A.b" looks up "A.b".
bool isRefEnd(char c) {
    return c == '/' || c == ' ' || c == '\t' || c == '\f' || c == '\n';
}

// Appends text to out with every reference to a set variable replaced by its
// value, expanded in turn. A variable met again inside its own value (directly or
// through others) is left as written, so expansion always ends.
void expandInto(std::string* out, const std::string& text, std::vector<std::string>* active) {
    size_t i = 0;
    while (i < text.size()) {
        size_t dollar = text.find('$', i);
        if (dollar == std::string::npos) {
            out->append(text, i, std::string::npos);
            return;
        }
        out->append(text, i, dollar - i);
        size_t end = dollar + 1;
        while (end < text.size() && !isRefEnd(text[end])) {
            ++end;
        }
        std::string name = text.substr(dollar + 1, end - dollar - 1);
        bool looping = false;
        for (const std::string& a : *active) {
            looping = looping || a == name;
        }
        const char* value = looping ? nullptr : BtGetEnv(name.c_str());
        if (value == nullptr) {
            out->push_back(kMark);
            out->append(name);
        } else {
            // The name is active only while its own value is expanded. Taking it off again lets
            // "$A/$A" expand both times, while an A inside A's value is stopped.
            active->push_back(name);
            expandInto(out, value, active);
            active->pop_back();
        }
        // The character that ended the name is not skipped; the next round copies it as plain
        // text.
        i = end;
    }
}

}  // namespace

// ---- character arrays ----

char* BtStrCpy(char* dst, size_t, const char* src) {
    return std::strcpy(dst, src);
}

char* BtStrNCpy(char* dst, size_t, const char* src, size_t n) {
    return std::strncpy(dst, src, n);
}

char* BtStrCat(char* dst, size_t, const char* src) {
    return std::strcat(dst, src);
}

// src must not be null. The copy is released with free, and the result is null if no memory is
// left.
char* BtStrDCpy(const char* src) {
    size_t n = std::strlen(src);
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p != nullptr) {
        std::memcpy(p, src, n + 1);
    }
    return p;
}

// s must be null or come from malloc, and the old pointer is invalid after success because the
// block may move. On failure s is untouched and still belongs to the caller. t must not point into
// s.
char* BtStrDCat(char* s, const char* t) {
    size_t ls = s ? std::strlen(s) : 0;
    size_t lt = std::strlen(t);
    char* p = static_cast<char*>(std::realloc(s, ls + lt + 1));
    if (p == nullptr) {
        return nullptr;
    }
    std::memcpy(p + ls, t, lt + 1);
    return p;
}

char* BtStrFindLast(const char* s, char c) {
    return const_cast<char*>(std::strrchr(s, c));
}

char* BtStrLTrim(char* s) {
    size_t n = 0;
    while (s[n] != '\0' && isSpace(s[n])) {
        ++n;
    }
    if (n > 0) {
        // The ranges overlap, hence memmove; the + 1 takes the terminator along. The start address
        // stays the same, so a malloc block can still be freed through it.
        std::memmove(s, s + n, std::strlen(s + n) + 1);
    }
    return s;
}

char* BtStrRTrim(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && isSpace(s[n - 1])) {
        --n;
    }
    s[n] = '\0';
    return s;
}

// Trimming the right end first leaves fewer characters to move, and a text of only white space is
// already empty when the left end is handled.
char* BtStrTrim(char* s) {
    return BtStrLTrim(BtStrRTrim(s));
}

// Equality ignores case, but a nonzero result is the character of b minus that of a as written:
// "a" against "b" gives 98 - 97 = 1.
int BtStrICmp(const char* a, const char* b) {
    for (size_t i = 0;; ++i) {
        if (upperChar(a[i]) != upperChar(b[i])) {
            return static_cast<signed char>(b[i]) - static_cast<signed char>(a[i]);
        }
        if (a[i] == '\0') {
            return 0;
        }
    }
}

int BtStrINCmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (upperChar(a[i]) != upperChar(b[i])) {
            return static_cast<signed char>(b[i]) - static_cast<signed char>(a[i]);
        }
        if (a[i] == '\0') {
            return 0;
        }
    }
    return 0;
}

int BtVSNPrintF(char* buf, size_t n, const char* format, va_list args) {
    return std::vsnprintf(buf, n, format, args);
}

// Returns the length the whole text would need, so a result of n or more means the output was cut;
// a negative one is an error.
int BtSPrintF(char* buf, size_t n, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = std::vsnprintf(buf, n, format, args);
    va_end(args);
    return r;
}

// ---- text utilities ----

BtStr BtWrapString(const BtStr& text, int width, int tabWidth) {
    if (text.isNull()) {
        return BtStr();
    }
    // The column step divides by tabWidth, so it must not be zero.
    if (tabWidth < 1) {
        tabWidth = 1;
    }
    const char* t = text.text();
    const int len = text.length();
    std::string out;
    out.reserve(static_cast<size_t>(len) + 16);
    int i = 0;
    int lineStart = 0;
    int lastBreak = 0;
    int column = 0;
    while (i < len) {
        char c = t[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            lastBreak = i;
        }
        // A tab goes to the next multiple of tabWidth: with 8, column 3 becomes 8 and column 8
        // becomes 16.
        column = c == '\t' ? (column / tabWidth + 1) * tabWidth : column + 1;
        // With no break since the line start, a word longer than width stays whole. For "aa bb cc"
        // and width 5, the second blank makes column 6, so "aa bb" is written and "cc" starts the
        // next line.
        if ((c == '\n' || column > width) && lastBreak != lineStart) {
            out.append(t + lineStart, static_cast<size_t>(lastBreak - lineStart));
            out.push_back('\n');
            i = lastBreak;
            // Blanks at the break are dropped, and at most one newline, because one was just
            // written; a second newline stays as an empty line.
            while (i < len && (t[i] == ' ' || t[i] == '\t')) {
                ++i;
            }
            if (i < len && t[i] == '\n') {
                ++i;
            }
            lineStart = lastBreak = i;
            column = 0;
            continue;
        }
        ++i;
    }
    out.append(t + lineStart, static_cast<size_t>(len - lineStart));
    return BtStr(out);
}

// Compares runs of digits as numbers, so "file9" sorts before "file10": the text before the digits
// is equal and 9 is less than 10. Falls back to strcmp when either side has no digits left or the
// texts before them differ in length.
int BtNumericCmp(const BtStr& a, const BtStr& b) {
    if (a == b) {
        return 0;
    }
    const char* pa = a.text();
    const char* pb = b.text();
    while (true) {
        size_t ia = std::strcspn(pa, "0123456789");
        size_t ib = std::strcspn(pb, "0123456789");
        if (pa[ia] == '\0' || pb[ib] == '\0' || ia != ib) {
            return std::strcmp(pa, pb);
        }
        int c = std::strncmp(pa, pb, ia);
        if (c != 0) {
            return c;
        }
        pa += ia;
        pb += ib;
        char* ea = nullptr;
        char* eb = nullptr;
        // strtol sets errno on overflow but never clears it, so an old ERANGE would look like a
        // new one.
        errno = 0;
        long na = std::strtol(pa, &ea, 10);
        bool overflow = errno == ERANGE;
        errno = 0;
        long nb = std::strtol(pb, &eb, 10);
        overflow = overflow || errno == ERANGE;
        if (overflow) {
            return std::strcmp(pa, pb);
        }
        int32_t va = static_cast<int32_t>(static_cast<uint32_t>(na));
        int32_t vb = static_cast<int32_t>(static_cast<uint32_t>(nb));
        if (va != vb) {
            return va < vb ? -1 : 1;
        }
        pa = ea;
        pb = eb;
        if (*pa == '\0' || *pb == '\0') {
            // The string that ends first sorts first: "a1" against "a1b" gives 0 - 1 = -1. Both
            // ending gives 0, so "a01" and "a1" compare equal.
            return (*pa == '\0' ? 0 : 1) - (*pb == '\0' ? 0 : 1);
        }
    }
}

BtStr* BtStrExpandEnv(BtStr* text) {
    if (text == nullptr || text->isNull()) {
        return text;
    }
    std::string out;
    std::vector<std::string> active;
    expandInto(&out, std::string(text->text(), static_cast<size_t>(text->length())), &active);
    // The marks become "$" only after all expansion is done.
    for (char& c : out) {
        if (c == kMark) {
            c = '$';
        }
    }
    *text = BtStr(out);
    return text;
}

bool BtStrPathSubEnv(BtStr* path, const BtStr& name) {
    if (path == nullptr || path->isNull() || name.isNull()) {
        return false;
    }
    const char* value = BtGetEnv(name.text());
    // An empty value would occur everywhere; it is treated as unset.
    if (value == nullptr || *value == '\0' || !path->contains(value)) {
        return false;
    }
    BtStr ref("$");
    ref += name;
    // The slash ends the name when the reference is expanded again.
    ref += "/";
    path->replaceAll(value, ref);
    // A value without a final slash leaves two: "/usr/x/lib" with the value "/usr/x" first becomes
    // "$N//lib", then "$N/lib". Double slashes elsewhere in the path are reduced as well.
    path->replaceAll("//", "/");
    return true;
}
