/*
 * Implements a copy-on-write string: a handle pairs a counted buffer with a start offset, so
 * dropping leading characters can be a change of offset instead of a copy. Code that writes
 * characters first calls _makePrivate, then works at _offset plus an index, and fetches
 * _core->_text anew because the buffer may have moved. Insertions and padding end in insertBuffer,
 * and replacement by text of another length combines it with remove. The free operators go through
 * compare, where null differs from empty, while the comparison methods read null as empty text.
 */
#include "base/btstr.h"

#include <cctype>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/btarray.h"
#include "base/btsystem.h"

namespace {

// Adding 3 and clearing the two low bits gives the next multiple of 4: 5 becomes 8, while 4 stays
// 4.
uint64_t roundUp4(uint64_t n) {
    return (n + 3) & ~static_cast<uint64_t>(3);
}

// With a null old pointer realloc acts as malloc, so this serves both the first allocation and
// resizing. On failure it throws before the caller stores a result, and the old block stays valid
// and owned by the caller.
char* allocText(char* old, uint64_t capacity) {
    void* p = std::realloc(old, capacity);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(p);
}

// The cast is needed because std::isspace is undefined for negative values other than EOF, and a
// plain char may be negative. The answer follows the current C locale, unlike upperAscii and
// lowerAscii.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Changes a to z alone, whatever the locale, so the bytes of multi-byte characters pass through
// unchanged.
char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Three-way comparison where the null string sorts before every other text.
int compare(const BtStr& a, const BtStr& b) {
    // Two nulls give 0 - 0 = 0; a null a against an empty b gives 0 - 1 = -1.
    if (a.isNull() || b.isNull()) {
        return (a.isNull() ? 0 : 1) - (b.isNull() ? 0 : 1);
    }
    return std::strcmp(a, b);
}

// A null pointer plays the part of the null string here, so a null BtStr equals nullptr but sorts
// before "".
int compare(const BtStr& a, const char* b) {
    if (a.isNull() || b == nullptr) {
        return (a.isNull() ? 0 : 1) - (b == nullptr ? 0 : 1);
    }
    return std::strcmp(a, b);
}

// Set before LANG is looked up, so the preparation runs once and a missing variable is reported
// once, not at each comparison.
bool collationReady = false;

void prepareCollation() {
    if (collationReady) {
        return;
    }
    collationReady = true;
    const char* lang = BtGetEnv("LANG");
    if (lang == nullptr) {
        std::cerr << "LANG environment variable is not defined!\n";
        return;
    }
    char name[32];
    size_t n = 0;
    while (n < sizeof(name) - 1 && lang[n] != '\0' && lang[n] != '.') {
        name[n] = lang[n];
        ++n;
    }
    name[n] = '\0';
    if (n > 0) {
        std::setlocale(LC_ALL, "POSIX");
    }
}

}  // namespace

// ---- Bt_CoreStr ----

Bt_CoreStr::Bt_CoreStr(const char* s, uint64_t n) : _text(nullptr), _size(n + 1), _refs(1) {
    // The terminator counts towards the size: a text of 3 characters takes 4 bytes, one of 4
    // characters takes 8.
    _text = allocText(nullptr, roundUp4(_size));
    if (n > 0 && s != nullptr) {
        std::memcpy(_text, s, n);
    } else if (n > 0) {
        // A null s with a positive n asks for n spaces; BtStr::left relies on this for its
        // padding.
        std::memset(_text, ' ', n);
    }
    _text[n] = '\0';
}

Bt_CoreStr::~Bt_CoreStr() {
    // The text comes from realloc, so it has to go back through free and not delete[].
    std::free(_text);
}

// Within the same rounded capacity just the field changes and no terminator is written: going from
// size 5 to 7 stays in 8 bytes. Callers therefore have to put the zero byte at the new end
// themselves.
void Bt_CoreStr::setSize(uint64_t s) {
    if (s < 1) {
        s = 1;
    }
    if (roundUp4(s) == roundUp4(_size)) {
        _size = s;
        return;
    }
    // Length of the text that survives: the old one when growing, the new one when shrinking.
    uint64_t keep = _size - 1 < s - 1 ? _size - 1 : s - 1;
    // _size is updated after this call, so a failed allocation leaves the object as it was.
    _text = allocText(_text, roundUp4(s));
    _text[keep] = '\0';
    _size = s;
}

void Bt_CoreStr::setLength(uint64_t n) {
    setSize(n + 1);
    _text[n] = '\0';
}

// ---- construction and assignment ----

BtStr::BtStr(const char* s) : _core(nullptr), _offset(0) {
    // A null pointer gives the null string, while "" gets a buffer holding just the terminator.
    if (s != nullptr) {
        _core = new Bt_CoreStr(s, std::strlen(s));
    }
}

// A zero or negative n gives the empty string, not the null one, as long as s is not null.
BtStr::BtStr(const char* s, int n) : _core(nullptr), _offset(0) {
    if (s != nullptr) {
        // Never reads past the terminator of a shorter s.
        size_t len = n > 0 ? strnlen(s, static_cast<size_t>(n)) : 0;
        _core = new Bt_CoreStr(s, len);
    }
}

// Copies by size, so zero bytes inside s are kept and counted by length(), although methods built
// on strcmp or strstr stop at the first one.
BtStr::BtStr(const std::string& s) : _core(new Bt_CoreStr(s.data(), s.size())), _offset(0) {}

// Tests against the whole buffer, terminator included, not just the part from _offset on. Text of
// another string that shares the buffer is recognised too.
bool BtStr::_pointsIntoOwnText(const char* s) const {
    if (_core == nullptr || s == nullptr) {
        return false;
    }
    const char* begin = _core->_text;
    // Compare as integers: the pointers may belong to unrelated objects.
    uintptr_t p = reinterpret_cast<uintptr_t>(s);
    uintptr_t b = reinterpret_cast<uintptr_t>(begin);
    return p >= b && p < b + _core->_size;
}

// The new buffer is built before the old one is released, so a failed allocation leaves the string
// unchanged. _release also resets the offset to 0, which the new buffer needs.
void BtStr::_assignText(const char* s, uint64_t n) {
    Bt_CoreStr* fresh = new Bt_CoreStr(s, n);
    _release();
    _core = fresh;
}

BtStr& BtStr::operator=(const char* s) {
    if (s == nullptr) {
        _release();
    } else if (_pointsIntoOwnText(s)) {
        // Releasing first could free the text being assigned. Moving the offset needs no copy: for
        // a string at offset 0, assigning text() + 2 sets the offset to 2, and other holders of
        // the buffer notice nothing.
        _offset = static_cast<uint64_t>(s - _core->_text);
    } else {
        _assignText(s, std::strlen(s));
    }
    return *this;
}

// The reference moves over without touching the count. Without the self test, _release would drop
// the very buffer that is to be taken.
BtStr& BtStr::operator=(BtStr&& o) noexcept {
    if (this != &o) {
        _release();
        _core = o._core;
        _offset = o._offset;
        o._core = nullptr;
        o._offset = 0;
    }
    return *this;
}

// Formats into a local buffer before assigning, so the arguments may point into this string's own
// text.
BtStr& BtStr::setF(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return *this = BtStr(buf);
}

// A null result means either the null string or a failed malloc; isNull() tells which.
char* BtStr::textDup() const {
    if (_core == nullptr) {
        return nullptr;
    }
    size_t n = static_cast<size_t>(length());
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p != nullptr) {
        std::memcpy(p, text(), n + 1);
    }
    return p;
}

// ---- comparison ----

int BtStr::cmp(const char* s) const {
    // The null string and a null s both read as "", so they are equal here although operator==
    // tells null and empty apart.
    return std::strcmp(text(), s ? s : "");
}

int BtStr::nCmp(const char* s, int n) const {
    if (n < 1) {
        return 0;
    }
    return std::strncmp(text(), s ? s : "", static_cast<size_t>(n));
}

// Compares as many characters as s has, which makes it a prefix test: "abc" against "ab" gives 0.
// A null or empty s gives 0 for whatever text.
int BtStr::nCmp(const char* s) const {
    return nCmp(s, s ? static_cast<int>(std::strlen(s)) : 0);
}

// Stops at the first terminator on either side, so n may exceed both lengths. A text that ends
// first sorts first: "ab" against "ABC" with n = 3 gives -1.
int BtStr::iNCmp(const char* s, int n) const {
    if (n < 1) {
        return 0;
    }
    const char* a = text();
    const char* b = s ? s : "";
    for (int i = 0; i < n; ++i) {
        if (a[i] == '\0') {
            return b[i] == '\0' ? 0 : -1;
        }
        if (b[i] == '\0') {
            return 1;
        }
        char ca = upperAscii(a[i]);
        char cb = upperAscii(b[i]);
        if (ca != cb) {
            // Compared as unsigned, so bytes above 127 sort after ASCII even where char is signed.
            return static_cast<unsigned char>(ca) > static_cast<unsigned char>(cb) ? 1 : -1;
        }
    }
    return 0;
}

int BtStr::iNCmp(const char* s) const {
    return iNCmp(s, s ? static_cast<int>(std::strlen(s)) : 0);
}

int BtStr::iCmp(const char* s) const {
    int ls = s ? static_cast<int>(std::strlen(s)) : 0;
    // The longer length is the limit, so a shorter text is met at its terminator and does not pass
    // as equal. With the shorter one, "ab" would equal "ABC".
    return iNCmp(s, ls > length() ? ls : length());
}

int BtStr::coll(const char* s) const {
    prepareCollation();
    return std::strcoll(text(), s ? s : "");
}

// An empty or null s counts as an ending of whatever string. The length test comes first because
// the start of the tail would otherwise lie before the text.
bool BtStr::endsWith(const BtStr& s) const {
    int n = s.length();
    if (n > length()) {
        return false;
    }
    return std::memcmp(text() + (length() - n), s.text(), static_cast<size_t>(n)) == 0;
}

// ---- search ----

bool BtStr::contains(const char* s, int* pos) const {
    // The null string contains nothing, not even ""; a non-null string contains "" at position 0.
    if (s == nullptr || _core == nullptr) {
        return false;
    }
    const char* p = std::strstr(text(), s);
    if (p == nullptr) {
        return false;
    }
    if (pos != nullptr) {
        *pos = static_cast<int>(p - text());
    }
    return true;
}

bool BtStr::contains(char c, int* pos) const {
    // The search is bounded by length(), so the terminator is not found when c is a zero byte, and
    // the null string needs no test of its own.
    const void* p = std::memchr(text(), c, static_cast<size_t>(length()));
    if (p == nullptr) {
        return false;
    }
    if (pos != nullptr) {
        *pos = static_cast<int>(static_cast<const char*>(p) - text());
    }
    return true;
}

// Leaves *pos untouched when c does not occur, as the other searches do.
bool BtStr::findLast(char c, int* pos) const {
    const char* t = text();
    for (int i = length() - 1; i >= 0; --i) {
        if (t[i] == c) {
            if (pos != nullptr) {
                *pos = i;
            }
            return true;
        }
    }
    return false;
}

// Counts from 1: in "a,b,c" the second comma is at 3. With n = 0 the question is whether c is
// absent, and *pos is not written.
bool BtStr::findNth(char c, int n, int* pos) const {
    if (n < 0) {
        return false;
    }
    if (n == 0) {
        return !contains(c);
    }
    const char* t = text();
    int len = length();
    int seen = 0;
    for (int i = 0; i < len; ++i) {
        if (t[i] == c && ++seen == n) {
            if (pos != nullptr) {
                *pos = i;
            }
            return true;
        }
    }
    return false;
}

int BtStr::matchCount(char c) const {
    const char* t = text();
    int len = length();
    int count = 0;
    for (int i = 0; i < len; ++i) {
        count += t[i] == c ? 1 : 0;
    }
    return count;
}

// ---- pieces ----

int BtStr::_clampIndex(int i) const {
    // The result may equal the length, the position of the terminator, which is where an append
    // goes.
    if (i < 0) {
        return 0;
    }
    int len = length();
    return i > len ? len : i;
}

// Makes a new buffer of exactly n characters. An n beyond the length is not clamped but filled
// with spaces: "ab" with n = 4 gives "ab" and two spaces.
BtStr BtStr::left(int n) const {
    if (_core == nullptr) {
        return BtStr();
    }
    if (n < 0) {
        n = 0;
    }
    int len = length();
    BtStr r;
    r._core = new Bt_CoreStr(nullptr, static_cast<uint64_t>(n));  // spaces
    std::memcpy(r._core->_text, text(), static_cast<size_t>(n < len ? n : len));
    return r;
}

BtStr BtStr::right(int n) const {
    if (_core == nullptr) {
        return BtStr();
    }
    BtStr r(*this);
    // A suffix ends at the same terminator as the source, so moving the start is enough. For
    // "abcdef" and n = 2 the offset grows by 6 - 2 = 4.
    r._offset += static_cast<uint64_t>(length() - _clampIndex(n));
    return r;
}

BtStr BtStr::notLeft(int n) const {
    // Dropping n characters is keeping the remaining ones: for "abcdef" and n = 2 this is
    // right(4), which moves the offset by 2.
    return right(length() - _clampIndex(n));
}

BtStr BtStr::notRight(int n) const {
    return left(length() - _clampIndex(n));
}

BtStr BtStr::mid(int pos, int n) const {
    if (n < 1 || _core == nullptr) {
        return *this;
    }
    // notLeft shares the buffer, so lengthTo copies before it cuts and the source keeps its text.
    // A short remainder is padded: "abcdef" with pos 4 and n 3 gives "ef" and one space.
    BtStr r = notLeft(pos);
    r.lengthTo(n);
    return r;
}

BtStr BtStr::notMid(int pos, int n) const {
    if (_core == nullptr) {
        return BtStr();
    }
    pos = _clampIndex(pos);
    int len = length();
    if (n < 0) {
        n = 0;
    }
    // Limits n to what follows pos, so the lengths computed below cannot become negative.
    if (n > len - pos) {
        n = len - pos;
    }
    BtStr r;
    // Copies the first len - n characters, then overwrites from pos with the tail. For "abcdef",
    // pos 1 and n 2, the copy is "abcd" and "def" lands at 1, giving "adef".
    r._core = new Bt_CoreStr(text(), static_cast<uint64_t>(len - n));
    std::memcpy(r._core->_text + pos, text() + pos + n, static_cast<size_t>(len - pos - n));
    return r;
}

// Leading delimiters are skipped, so ",,ab,c" gives "ab". Text made of delimiters alone gives the
// null string.
BtStr BtStr::firstToken(const char* delims) const {
    if (_core == nullptr) {
        return BtStr();
    }
    const char* d = delims ? delims : "";
    const char* t = text() + std::strspn(text(), d);
    size_t n = std::strcspn(t, d);
    if (n == 0) {
        return BtStr();
    }
    return BtStr(t, static_cast<int>(n));
}

// ---- changes ----

void BtStr::_makePrivate() {
    // Afterwards the buffer exists and has one holder, so it may be written. A sole holder keeps
    // its offset, while a copy starts at 0, so pointers and buffer positions taken before the call
    // must be computed again.
    if (_core == nullptr) {
        _core = new Bt_CoreStr("", 0);
        _offset = 0;
    } else if (_core->_refs >= 2) {
        // Copies just the visible part, not the characters before the offset. The old count drops
        // after the allocation, so a throw leaves it correct.
        Bt_CoreStr* own = new Bt_CoreStr(text(), static_cast<uint64_t>(length()));
        --_core->_refs;
        _core = own;
        _offset = 0;
    }
}

// Even with nothing to insert the buffer is made private, which turns a null string into an empty
// one.
void BtStr::insertBuffer(int pos, const RawStringBuffer& b) {
    std::string keep;
    const char* src = b.text;
    int n = b.count > 0 && src != nullptr ? b.count : 0;
    // Growing may move the buffer and the memmove below may overwrite it, so text taken from it is
    // copied aside first.
    if (n > 0 && _pointsIntoOwnText(src)) {
        keep.assign(src, static_cast<size_t>(n));
        src = keep.data();
    }
    pos = _clampIndex(pos);
    _makePrivate();
    if (n == 0) {
        return;
    }
    uint64_t coreLen = _core->length();
    // Positions in the buffer count from its start, not from this string's first character.
    uint64_t at = _offset + static_cast<uint64_t>(pos);
    _core->setSize(_core->_size + static_cast<uint64_t>(n));
    char* t = _core->_text;
    // The + 1 carries the terminator along, which setSize does not place at the new end. Inserting
    // "cd" at 2 in "abef" moves 3 bytes from 2 to 4 and leaves a gap for "cd".
    std::memmove(t + at + n, t + at, coreLen - at + 1);
    std::memcpy(t + at, src, static_cast<size_t>(n));
}

BtStr& BtStr::setChar(int i, char c) {
    if (_core == nullptr || i < 0 || i >= length()) {
        return *this;
    }
    if (c == '\0') {
        // A zero byte ends the text: keep the length consistent with it.
        return lengthTo(i);
    }
    _makePrivate();
    _core->_text[_offset + static_cast<uint64_t>(i)] = c;
    return *this;
}

BtStr& BtStr::lower() {
    if (_core == nullptr) {
        return *this;
    }
    _makePrivate();
    // The loop starts at the offset and stops at the first zero byte, so characters in front of
    // the visible text stay as they are.
    for (char* p = _core->_text + _offset; *p != '\0'; ++p) {
        *p = lowerAscii(*p);
    }
    return *this;
}

BtStr& BtStr::upper() {
    if (_core == nullptr) {
        return *this;
    }
    _makePrivate();
    for (char* p = _core->_text + _offset; *p != '\0'; ++p) {
        *p = upperAscii(*p);
    }
    return *this;
}

BtStr& BtStr::padRight(int n, char c) {
    if (n < 1) {
        return *this;
    }
    // The padding is built outside the string, so insertBuffer can resize the buffer while reading
    // from it.
    std::string pad(static_cast<size_t>(n), c);
    insertBuffer(length(), RawStringBuffer{pad.data(), n});
    return *this;
}

BtStr& BtStr::padLeft(int n, char c) {
    if (n < 1) {
        return *this;
    }
    std::string pad(static_cast<size_t>(n), c);
    insertBuffer(0, RawStringBuffer{pad.data(), n});
    return *this;
}

// Sets the length exactly, cutting or padding with spaces. A null string becomes non-null here,
// even for n = 0.
BtStr& BtStr::lengthTo(int n) {
    if (n < 0) {
        n = 0;
    }
    int len = length();
    if (n > len) {
        return padRight(n - len, ' ');
    }
    _makePrivate();
    if (n < len) {
        // The buffer's length includes the characters before the offset, so they have to be added
        // to n.
        _core->setLength(_offset + static_cast<uint64_t>(n));
    }
    return *this;
}

BtStr& BtStr::insert(int pos, const char* s) {
    if (s == nullptr) {
        return *this;
    }
    insertBuffer(pos, RawStringBuffer{s, static_cast<int>(std::strlen(s))});
    return *this;
}

BtStr& BtStr::insert(int pos, const char* s, int n) {
    if (s == nullptr || n < 0) {
        return *this;
    }
    insertBuffer(pos, RawStringBuffer{s, static_cast<int>(strnlen(s, static_cast<size_t>(n)))});
    return *this;
}

BtStr& BtStr::operator+=(const char* s) {
    return insert(length(), s);
}

BtStr& BtStr::operator+=(const BtStr& s) {
    if (s.isNull()) {
        return *this;
    }
    // s may be this string or share its buffer; insertBuffer copies such text first.
    insertBuffer(length(), RawStringBuffer{s.text(), s.length()});
    return *this;
}

// As in setF, the text is formatted aside first and cut to 1023 characters, so arguments may point
// into this string.
BtStr& BtStr::catF(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return *this += buf;
}

// Appends exactly n characters: with s = "xyz" and n = 5, "ab" becomes "abxyz" and two spaces. A
// null s appends n spaces.
BtStr& BtStr::catN(const char* s, int n) {
    if (n < 1) {
        return *this;
    }
    int k = s ? static_cast<int>(strnlen(s, static_cast<size_t>(n))) : 0;
    insertBuffer(length(), RawStringBuffer{s, k});
    return padRight(n - k, ' ');
}

BtStr& BtStr::remove(int pos, int n) {
    if (_core == nullptr) {
        return *this;
    }
    pos = _clampIndex(pos);
    int len = length();
    if (n > len - pos) {
        n = len - pos;
    }
    if (n <= 0) {
        return *this;
    }
    // Removing from the front can simply move the offset. A shared buffer is thus not copied, and
    // a private one is not shifted while under half of it is skipped: of 10 characters, removing 4
    // gives 2 * 4 < 10, but one more gives 2 * 5 and the text is moved.
    if (pos == 0) {
        uint64_t o = _offset + static_cast<uint64_t>(n);
        // o < length / 2, without losing the half of an odd length.
        if (_core->_refs >= 2 || 2 * o < _core->length()) {
            _offset = o;
            return *this;
        }
    }
    _makePrivate();
    uint64_t coreLen = _core->length();
    uint64_t at = _offset + static_cast<uint64_t>(pos);
    char* t = _core->_text;
    // Moves the tail together with its terminator, hence the + 1. Characters before the offset
    // stay, so setLength gets the buffer's length less n.
    std::memmove(t + at, t + at + n, coreLen - at - n + 1);
    _core->setLength(coreLen - static_cast<uint64_t>(n));
    return *this;
}

// Removes the first occurrence alone; later ones stay.
BtStr& BtStr::remove(const char* s) {
    int pos = 0;
    if (s != nullptr && *s != '\0' && contains(s, &pos)) {
        remove(pos, static_cast<int>(std::strlen(s)));
    }
    return *this;
}

// Uses just the index of the iterator; its container is not compared with this string.
BtStr& BtStr::erase(BtVecIter<BtStr> it) {
    return remove(it.index(), 1);
}

BtStr& BtStr::replace(int pos, int n, const char* s) {
    // s may point into this string, and remove would change it before insert reads it.
    std::string keep(s ? s : "");
    pos = _clampIndex(pos);
    // remove limits n to the characters after pos, and a negative n removes nothing, which makes
    // this a plain insertion.
    remove(pos, n);
    return insert(pos, keep.c_str());
}

BtStr& BtStr::replace(const char* old, const char* s) {
    int pos = 0;
    if (old == nullptr || *old == '\0' || !contains(old, &pos)) {
        return *this;
    }
    size_t oldLen = std::strlen(old);
    std::string repl(s ? s : "");
    // Equal lengths allow overwriting in place, with no shifting and no resizing. pos is an index
    // and not a pointer, so it stays valid when _makePrivate changes the buffer.
    if (repl.size() == oldLen) {
        _makePrivate();
        std::memcpy(_core->_text + _offset + pos, repl.data(), oldLen);
        return *this;
    }
    return replace(pos, static_cast<int>(oldLen), repl.c_str());
}

BtStr& BtStr::replaceAll(const char* old, const char* s) {
    if (_core == nullptr || old == nullptr || *old == '\0') {
        return *this;
    }
    // Copies: the pattern or the replacement may live in this string's buffer.
    const std::string pat(old);
    const std::string repl(s ? s : "");
    const char* found = std::strstr(text(), pat.c_str());
    if (found == nullptr) {
        return *this;
    }
    int pos = static_cast<int>(found - text());
    int patLen = static_cast<int>(pat.size());
    int replLen = static_cast<int>(repl.size());
    if (patLen == replLen) {
        _makePrivate();
        while (true) {
            std::memcpy(_core->_text + _offset + pos, repl.data(), repl.size());
            // The search goes on behind the text just written, so a replacement that contains the
            // pattern is not replaced again.
            found = std::strstr(text() + pos + patLen, pat.c_str());
            if (found == nullptr) {
                return *this;
            }
            pos = static_cast<int>(found - text());
        }
    }
    while (true) {
        remove(pos, patLen);
        insertBuffer(pos, RawStringBuffer{repl.data(), replLen});
        // Skipping the inserted text is what ends this loop when the replacement contains the
        // pattern: "a" to "aa" turns "aba" into "aabaa".
        int from = pos + replLen;
        found = std::strstr(text() + from, pat.c_str());
        if (found == nullptr) {
            return *this;
        }
        pos = static_cast<int>(found - text());
    }
}

// Deletes white space everywhere, not just repeated blanks: "a b  c" becomes "abc".
BtStr& BtStr::squeeze() {
    if (_core == nullptr) {
        return *this;
    }
    _makePrivate();
    char* t = _core->_text + _offset;
    uint64_t len = static_cast<uint64_t>(length());
    uint64_t w = 0;
    // w cannot overtake r, so the characters can be compacted within the same buffer.
    for (uint64_t r = 0; r < len; ++r) {
        if (!isSpace(t[r])) {
            t[w++] = t[r];
        }
    }
    if (w < len) {
        _core->setLength(_offset + w);
    }
    return *this;
}

// With keepLineBreaks the scan stops at the first line break, so blanks before it go and the break
// stays.
BtStr& BtStr::trimLeft(bool keepLineBreaks) {
    const char* t = text();
    int n = 0;
    int len = length();
    while (n < len && isSpace(t[n])) {
        if (keepLineBreaks && (t[n] == '\r' || t[n] == '\n')) {
            break;
        }
        ++n;
    }
    return remove(0, n);
}

BtStr& BtStr::trimRight() {
    const char* t = text();
    int len = length();
    int n = len;
    while (n > 0 && isSpace(t[n - 1])) {
        --n;
    }
    // Without this test lengthTo would copy a shared buffer for nothing and turn a null string
    // into an empty one.
    if (n < len) {
        lengthTo(n);
    }
    return *this;
}

// The line comes back without its '\n'. For "a\n" the first call gives "a" and leaves "", the
// second gives "" and leaves null, so callers can loop until isNull().
BtStr BtStr::extractFirstLine() {
    if (_core == nullptr) {
        return BtStr();
    }
    int p = 0;
    if (contains('\n', &p)) {
        BtStr line = left(p);
        *this = notLeft(p + 1);
        return line;
    }
    // The last line shares the buffer; releasing this string's reference then leaves the line as
    // its holder.
    BtStr line(*this);
    _release();
    return line;
}

// Takes the token and the one delimiter after it: "a,,b" gives "a" and leaves ",b". The string
// becomes null once its last token is taken or when it holds delimiters alone.
BtStr BtStr::extractFirstToken(const char* delims) {
    if (_core == nullptr) {
        return BtStr();
    }
    const char* d = delims ? delims : "";
    int skip = static_cast<int>(std::strspn(text(), d));
    int n = static_cast<int>(std::strcspn(text() + skip, d));
    if (n == 0) {
        _release();
        return BtStr();
    }
    // The token is copied before remove moves or changes the text it is read from.
    BtStr token(text() + skip, n);
    if (skip + n >= length()) {
        _release();
    } else {
        remove(0, skip + n + 1);
    }
    return token;
}

BtStr& BtStr::unindent() {
    if (_core == nullptr) {
        return *this;
    }
    BtDArray<BtStr> lines;
    BtStr rest(*this);
    // Each extraction removes at least one character or ends the text.
    while (!rest.isNull()) {
        lines.append(rest.extractFirstLine());
    }
    // One pass strips one kind of indent character, so mixed indentation takes several: lines that
    // start with a tab and two spaces lose the tab first, then the spaces. It ends when a
    // non-empty line has nothing in common to strip.
    while (true) {
        char indentChar = '\0';
        int common = -1;
        for (int i = 0; i < lines.count(); ++i) {
            const BtStr& line = lines[i];
            // Empty lines have no indentation and would otherwise force the common width to 0.
            if (line.length() == 0) {
                continue;
            }
            const char* t = line.text();
            // The first indented line decides the character for this pass. Lines seen before it
            // count as 0, which also ends the search.
            if (indentChar == '\0' && isSpace(t[0])) {
                indentChar = t[0];
            }
            int k = 0;
            while (indentChar != '\0' && t[k] == indentChar) {
                ++k;
            }
            if (common < 0 || k < common) {
                common = k;
            }
        }
        if (common <= 0) {
            break;
        }
        for (int i = 0; i < lines.count(); ++i) {
            if (lines[i].length() > 0) {
                lines[i].remove(0, common);
            }
        }
    }
    BtStr result("");
    for (int i = 0; i < lines.count(); ++i) {
        if (result.length() > 0) {
            result += "\n";
        }
        result += lines[i];
    }
    *this = result;
    return *this;
}

// ---- values ----

bool BtStr::intValue(int* v) const {
    long l = 0;
    bool ok = _longValue(&l);
    *v = static_cast<int>(l);
    return ok;
}

bool BtStr::_longValue(long* v) const {
    const char* t = text();
    char* end = nullptr;
    *v = std::strtol(t, &end, 10);
    // True needs at least one digit and nothing after the number. *v is written regardless: "12ab"
    // stores 12 and returns false.
    return end != t && *end == '\0';
}

bool BtStr::hexValue(int* v) const {
    const char* t = text();
    char* end = nullptr;
    *v = static_cast<int>(std::strtol(t, &end, 16));
    return end != t && *end == '\0';
}

bool BtStr::doubleValue(double* v) const {
    const char* t = text();
    // Keeps out words that strtod itself would accept, such as "nan" and "inf". *v stays untouched
    // in this case.
    if (*t == '\0' || std::isalpha(static_cast<unsigned char>(*t))) {
        return false;
    }
    char* end = nullptr;
    *v = std::strtod(t, &end);
    return end != t && *end == '\0';
}

bool BtStr::floatValue(float* v) const {
    const char* t = text();
    // Repeats the test of doubleValue so that *v is left alone for such text; without it the
    // initial 0.0 would be stored.
    if (*t == '\0' || std::isalpha(static_cast<unsigned char>(*t))) {
        return false;
    }
    double d = 0.0;
    bool ok = doubleValue(&d);
    *v = static_cast<float>(d);
    return ok;
}

bool BtStr::booleanValue(bool* v) const {
    if (_core == nullptr) {
        return false;
    }
    // Letter case does not matter for the words. Text in neither list returns false and leaves *v
    // unchanged, so a caller can preset a default.
    if (cmp("1") == 0 || iCmp("TRUE") == 0 || iCmp("ON") == 0 || iCmp("YES") == 0) {
        *v = true;
        return true;
    }
    if (cmp("0") == 0 || iCmp("FALSE") == 0 || iCmp("OFF") == 0 || iCmp("NO") == 0) {
        *v = false;
        return true;
    }
    return false;
}

// ---- streams ----

std::ostream& BtStr::printOn(std::ostream& out) const {
    // write is an unformatted output, so a field width set on the stream does not pad the text.
    return out.write(text(), length());
}

std::istream& BtStr::scanFrom(std::istream& in) {
    std::istream::sentry ok(in);  // skips white space
    if (!ok) {
        return in;
    }
    *this = "";
    char piece[255];
    int n = 0;
    bool any = false;
    while (true) {
        int c = in.peek();
        // The white space that ends the word is just peeked at and stays in the stream.
        if (c == std::char_traits<char>::eof() || isSpace(static_cast<char>(c))) {
            insertBuffer(length(), RawStringBuffer{piece, n});
            if (c == std::char_traits<char>::eof() && any) {
                // Peeking at the end sets eofbit. Clearing it reports a word that ends the input
                // as a success, and the next read then fails at the sentry.
                in.clear();
            }
            return in;
        }
        in.get();
        any = true;
        piece[n++] = static_cast<char>(c);
        if (n == static_cast<int>(sizeof(piece))) {
            // Characters are gathered in pieces of 255, so the string does not grow once per
            // character.
            insertBuffer(length(), RawStringBuffer{piece, n});
            n = 0;
        }
    }
}

std::istream& BtStr::scanFrom(std::istream& in, int n, char delim) {
    // get stores at most one character less than the buffer size and a terminator, so n counts the
    // terminator: n = 5 reads up to 4 characters. The delimiter stays in the stream.
    std::vector<char> buf(static_cast<size_t>(n > 1 ? n : 1), '\0');
    in.get(buf.data(), static_cast<std::streamsize>(buf.size()), delim);
    *this = buf.data();
    return in;
}

std::istream& BtStr::scanLine(std::istream& in) {
    // The second argument keeps leading white space, so indentation remains part of the line.
    std::istream::sentry ok(in, true);
    if (!ok) {
        _release();
        return in;
    }
    *this = "";
    std::streambuf* sb = in.rdbuf();
    const int eof = std::char_traits<char>::eof();
    char piece[255];
    while (true) {
        int n = 0;
        int c = sb->sgetc();
        while (n < static_cast<int>(sizeof(piece)) && c != eof && c != '\n') {
            piece[n++] = static_cast<char>(c);
            c = sb->snextc();
        }
        if (c == eof) {
            _release();
            in.setstate(std::ios::eofbit | std::ios::failbit);
            return in;
        }
        if (n > 0 && piece[n - 1] == '\r') {
            --n;
        }
        insertBuffer(length(), RawStringBuffer{piece, n});
        if (c == '\n' || c == '\r') {
            // sgetc and snextc leave the line end in the stream buffer. Taking it here keeps the
            // next call from reading an empty line.
            sb->sbumpc();
            return in;
        }
    }
}

// ---- free operators ----

bool operator==(const BtStr& a, const BtStr& b) {
    return compare(a, b) == 0;
}
bool operator!=(const BtStr& a, const BtStr& b) {
    return compare(a, b) != 0;
}
bool operator==(const BtStr& a, const char* b) {
    return compare(a, b) == 0;
}
bool operator!=(const BtStr& a, const char* b) {
    return compare(a, b) != 0;
}
bool operator==(const char* a, const BtStr& b) {
    return compare(b, a) == 0;
}
bool operator!=(const char* a, const BtStr& b) {
    return compare(b, a) != 0;
}

bool operator<(const BtStr& a, const BtStr& b) {
    return compare(a, b) < 0;
}
bool operator<=(const BtStr& a, const BtStr& b) {
    return compare(a, b) <= 0;
}
bool operator>(const BtStr& a, const BtStr& b) {
    return compare(a, b) > 0;
}
bool operator>=(const BtStr& a, const BtStr& b) {
    return compare(a, b) >= 0;
}
bool operator<(const BtStr& a, const char* b) {
    return compare(a, b) < 0;
}
bool operator<=(const BtStr& a, const char* b) {
    return compare(a, b) <= 0;
}
bool operator>(const BtStr& a, const char* b) {
    return compare(a, b) > 0;
}
bool operator>=(const BtStr& a, const char* b) {
    return compare(a, b) >= 0;
}
// With the operands swapped the test turns round: a < b holds when b compares greater than a.
bool operator<(const char* a, const BtStr& b) {
    return compare(b, a) > 0;
}
bool operator<=(const char* a, const BtStr& b) {
    return compare(b, a) >= 0;
}
bool operator>(const char* a, const BtStr& b) {
    return compare(b, a) < 0;
}
bool operator>=(const char* a, const BtStr& b) {
    return compare(b, a) <= 0;
}

// Starts from a copy of a's characters, so neither operand changes. Null operands read as "", so
// the sum of two nulls is empty, not null.
BtStr operator+(const BtStr& a, const BtStr& b) {
    BtStr r(a.text(), a.length());
    r += b;
    return r;
}

BtStr operator+(const BtStr& a, const char* b) {
    BtStr r(a.text(), a.length());
    r += b;
    return r;
}

BtStr operator+(const char* a, const BtStr& b) {
    BtStr r(a ? a : "");
    r += b;
    return r;
}

std::ostream& operator<<(std::ostream& out, const BtStr& s) {
    return s.printOn(out);
}

std::istream& operator>>(std::istream& in, BtStr& s) {
    return s.scanFrom(in);
}
