/*
 * Collects stream output in one malloc-ed block that grows by 1024 bytes when the write position
 * reaches its end. The stream library calls overflow() when it finds no room, and text() uses the
 * same growth step to make space for the terminator. Growth may move the block, so a pointer from
 * text() must not be kept across later writes.
 */
#include "base/btsstream.h"

#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* reason) {
    std::fputs(reason, stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

BtSStreamBuf::BtSStreamBuf(int initialSize, bool abortOnFailure)
    : _buffer(nullptr), _size(0), _abortOnFailure(abortOnFailure) {
    if (initialSize > 0) {
        _buffer = static_cast<char*>(std::malloc(static_cast<size_t>(initialSize)));
        if (_buffer != nullptr) {
            _size = initialSize;
        }
    }
    setp(_buffer, _buffer + _size);
}

BtSStreamBuf::~BtSStreamBuf() {
    std::free(_buffer);
}

bool BtSStreamBuf::_grow() {
    if (_buffer == nullptr) {
        // The first block could not be had at construction; the failure shows at
        // the first write that needs room.
        if (_abortOnFailure) {
            fail("\nUnable to allocate stream buffer, aborting.\n");
        }
        return false;
    }
    // setp() below puts the write position back at the start, so the used length is saved here and
    // restored with pbump().
    int used = static_cast<int>(pptr() - _buffer);
    char* p = static_cast<char*>(std::realloc(_buffer, static_cast<size_t>(_size) + 1024));
    if (p == nullptr) {
        if (_abortOnFailure) {
            fail("\nUnable to increase stream buffer size, aborting.\n");
        }
        return false;
    }
    _buffer = p;
    _size += 1024;
    setp(_buffer, _buffer + _size);
    pbump(used);
    return true;
}

BtSStreamBuf::int_type BtSStreamBuf::overflow(int_type c) {
    if (pptr() == epptr() && !_grow()) {
        return traits_type::eof();
    }
    // An end-of-file argument asks only for room; no character is stored.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    return traits_type::not_eof(c);
}

BtSStreamBuf::int_type BtSStreamBuf::underflow() {
    return traits_type::eof();
}

int BtSStreamBuf::sync() {
    return 0;
}

// The terminator does not advance the write position, so length() leaves it out and the next
// character overwrites it.
const char* BtSStreamBuf::text() {
    if (pptr() == epptr() && !_grow()) {
        return "";
    }
    *pptr() = '\0';
    return _buffer;
}

int BtSStreamBuf::length() const {
    return static_cast<int>(pptr() - pbase());
}

void BtSStreamBuf::rewind() {
    setp(_buffer, _buffer + _size);
}

BtOSStream::BtOSStream() : BtSStreamBase(), std::ostream(&_sbuf) {}
