// BtStr: text with value semantics over a shared, reference-counted buffer.
//
// Copying, assigning and taking a suffix (right, notLeft) share the buffer; a
// string copies its characters only when it is about to change them while the
// buffer is shared. A null string (no text) differs from the empty string.
//
// Reference counts are plain integers: strings that share a buffer (every copy
// of a string) belong to one thread at a time.
//
// Robustness: callers are expected to pass indices and counts inside the
// string. Out-of-range indices are clamped into the string, negative counts act
// as 0, and an empty replaceAll pattern changes nothing. A null string reads as
// "" (its pointer is "", its length 0), its pieces are null, changes that add
// characters start from "" and other changes leave it null. None of these crash
// or touch another string's buffer.
#ifndef KVRN_BASE_BTSTR_H
#define KVRN_BASE_BTSTR_H

#include <cstdint>
#include <iosfwd>
#include <string>

// The shared buffer. text always ends with a zero byte; size is the length + 1.
// The allocated capacity is size rounded up to a multiple of 4.
class Bt_CoreStr {
  public:
    explicit Bt_CoreStr(const char* s, uint64_t n);
    ~Bt_CoreStr();
    Bt_CoreStr(const Bt_CoreStr&) = delete;
    Bt_CoreStr& operator=(const Bt_CoreStr&) = delete;

    uint64_t length() const { return _size - 1; }
    // Changes the size field; reallocates only when the rounded capacity changes.
    void setSize(uint64_t s);
    // Sets the size to n + 1 and terminates the text at n.
    void setLength(uint64_t n);

    char* _text;
    uint64_t _size;
    int32_t _refs;
};

// Argument of the insertion step every insertion ends in.
struct RawStringBuffer {
    const char* text;
    int count;
};

// A position in a container, as used by BtStr::erase.
template <class C>
class BtVecIter {
  public:
    BtVecIter(C* container, int index) : _container(container), _index(index) {}
    int index() const { return _index; }
    C* container() const { return _container; }
    BtVecIter& operator++() {
        ++_index;
        return *this;
    }
    bool operator==(const BtVecIter& o) const {
        return _container == o._container && _index == o._index;
    }
    bool operator!=(const BtVecIter& o) const { return !(*this == o); }

  private:
    C* _container;
    int _index;
};

class BtStr {
  public:
    BtStr() : _core(nullptr), _offset(0) {}
    BtStr(const char* s);
    BtStr(const char* s, int n);
    BtStr(const std::string& s);
    BtStr(const BtStr& o) : _core(o._core), _offset(o._offset) {
        if (_core != nullptr) {
            ++_core->_refs;
        }
    }
    BtStr(BtStr&& o) noexcept : _core(o._core), _offset(o._offset) {
        o._core = nullptr;
        o._offset = 0;
    }
    ~BtStr() { _release(); }

    BtStr& operator=(const char* s);
    BtStr& operator=(const BtStr& o) {
        // Take the new reference first: o may be the last holder of our own core.
        if (o._core != nullptr) {
            ++o._core->_refs;
        }
        Bt_CoreStr* core = o._core;
        uint64_t offset = o._offset;
        _release();
        _core = core;
        _offset = offset;
        return *this;
    }
    BtStr& operator=(BtStr&& o) noexcept;

    // printf conventions; the result is cut to 1023 characters.
    BtStr& setF(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool isNull() const { return _core == nullptr; }
    int length() const { return _core ? static_cast<int>(_core->_size - 1 - _offset) : 0; }
    int size() const { return length() + 1; }
    // Valid while the buffer lives and is not changed; "" for the null string.
    operator char const*() const { return _core ? _core->_text + _offset : ""; }
    const char* text() const { return *this; }
    // A malloc-ed copy with its terminator; the caller releases it with free().
    // Null for the null string.
    char* textDup() const;
    std::string toStdString() const { return std::string(text(), length()); }

    // Comparison; none changes the string.
    int cmp(const char* s) const;
    int nCmp(const char* s, int n) const;
    int nCmp(const char* s) const;
    int iNCmp(const char* s, int n) const;
    int iNCmp(const char* s) const;
    int iCmp(const char* s) const;
    int coll(const char* s) const;
    bool endsWith(const BtStr& s) const;

    // Search; pos may be null.
    bool contains(const char* s, int* pos = nullptr) const;
    bool contains(char c, int* pos = nullptr) const;
    bool findLast(char c, int* pos = nullptr) const;
    bool findNth(char c, int n, int* pos = nullptr) const;
    int matchCount(char c) const;

    // Pieces: new strings, the source unchanged. right and notLeft share the buffer.
    BtStr left(int n) const;
    BtStr right(int n) const;
    BtStr notLeft(int n) const;
    BtStr notRight(int n) const;
    BtStr mid(int pos, int n) const;
    BtStr notMid(int pos, int n) const;
    BtStr firstToken(const char* delims) const;

    // Changes in place; each first makes the buffer private.
    BtStr& setChar(int i, char c);
    BtStr& lower();
    BtStr& upper();
    BtStr& padRight(int n, char c = ' ');
    BtStr& padLeft(int n, char c = ' ');
    BtStr& lengthTo(int n);
    BtStr& insert(int pos, const char* s);
    BtStr& insert(int pos, const char* s, int n);
    BtStr& operator+=(const char* s);
    BtStr& operator+=(const BtStr& s);
    BtStr& catF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    BtStr& catN(const char* s, int n);
    BtStr& remove(int pos, int n);
    BtStr& remove(const char* s);
    BtStr& erase(BtVecIter<BtStr> it);
    BtStr& replace(int pos, int n, const char* s);
    BtStr& replace(const char* old, const char* s);
    BtStr& replaceAll(const char* old, const char* s);
    BtStr& squeeze();
    BtStr& trimLeft(bool keepLineBreaks = false);
    BtStr& trimRight();
    BtStr extractFirstLine();
    BtStr extractFirstToken(const char* delims);
    BtStr& unindent();

    // Values; the string unchanged.
    bool intValue(int* v) const;
    bool _longValue(long* v) const;
    bool hexValue(int* v) const;
    bool doubleValue(double* v) const;
    bool floatValue(float* v) const;
    bool booleanValue(bool* v) const;

    // Streams.
    std::ostream& printOn(std::ostream& out) const;
    std::istream& scanFrom(std::istream& in);
    std::istream& scanFrom(std::istream& in, int n, char delim);
    std::istream& scanLine(std::istream& in);

    // For tests and diagnostics: the shared buffer and this string's offset into it.
    const Bt_CoreStr* _coreStr() const { return _core; }
    uint64_t _offsetInCore() const { return _offset; }

  private:
    void _release() {
        if (_core != nullptr && --_core->_refs == 0) {
            delete _core;
        }
        _core = nullptr;
        _offset = 0;
    }
    void _makePrivate();
    void _assignText(const char* s, uint64_t n);
    bool _pointsIntoOwnText(const char* s) const;
    void insertBuffer(int pos, const RawStringBuffer& b);
    int _clampIndex(int i) const;

    Bt_CoreStr* _core;
    uint64_t _offset;
};

bool operator==(const BtStr& a, const BtStr& b);
bool operator!=(const BtStr& a, const BtStr& b);
bool operator==(const BtStr& a, const char* b);
bool operator!=(const BtStr& a, const char* b);
bool operator==(const char* a, const BtStr& b);
bool operator!=(const char* a, const BtStr& b);

bool operator<(const BtStr& a, const BtStr& b);
bool operator<=(const BtStr& a, const BtStr& b);
bool operator>(const BtStr& a, const BtStr& b);
bool operator>=(const BtStr& a, const BtStr& b);
bool operator<(const BtStr& a, const char* b);
bool operator<=(const BtStr& a, const char* b);
bool operator>(const BtStr& a, const char* b);
bool operator>=(const BtStr& a, const char* b);
bool operator<(const char* a, const BtStr& b);
bool operator<=(const char* a, const BtStr& b);
bool operator>(const char* a, const BtStr& b);
bool operator>=(const char* a, const BtStr& b);

BtStr operator+(const BtStr& a, const BtStr& b);
BtStr operator+(const BtStr& a, const char* b);
BtStr operator+(const char* a, const BtStr& b);

std::ostream& operator<<(std::ostream& out, const BtStr& s);
std::istream& operator>>(std::istream& in, BtStr& s);

#endif  // KVRN_BASE_BTSTR_H
