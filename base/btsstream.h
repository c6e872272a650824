// BtOSStream: an output text stream into a growing memory block, for composing
// messages and labels with stream formatting.
#ifndef KVRN_BASE_BTSSTREAM_H
#define KVRN_BASE_BTSSTREAM_H

#include <ostream>
#include <streambuf>

#include "base/btstr.h"

// Output-only buffer over a malloc-ed block that grows by exactly 1024 bytes
// when full. With the abort switch on (every stream of the system), a failed
// allocation writes a one-line reason to standard error and aborts.
class BtSStreamBuf : public std::streambuf {
  public:
    explicit BtSStreamBuf(int initialSize = 1024, bool abortOnFailure = true);
    ~BtSStreamBuf() override;
    BtSStreamBuf(const BtSStreamBuf&) = delete;
    BtSStreamBuf& operator=(const BtSStreamBuf&) = delete;

    // Terminates the text at the write position (growing first when full) and
    // returns it; later writes continue at the same position.
    const char* text();
    int length() const;
    int capacity() const { return _size; }
    // Forgets the text written so far; keeps the block.
    void rewind();

  protected:
    int_type overflow(int_type c) override;
    int_type underflow() override;
    int sync() override;

  private:
    bool _grow();

    char* _buffer;
    int _size;
    bool _abortOnFailure;
};

// Holds the buffer so that it exists before the stream part is built.
class BtSStreamBase : public virtual std::ios {
  public:
    BtSStreamBuf* rdbufSStream() { return &_sbuf; }

  protected:
    BtSStreamBase() : _sbuf(1024, true) {}
    BtSStreamBuf _sbuf;
};

class BtOSStream : public BtSStreamBase, public std::ostream {
  public:
    BtOSStream();
    BtOSStream(const BtOSStream&) = delete;
    BtOSStream& operator=(const BtOSStream&) = delete;

    // The text written so far (terminated in place).
    const char* str() { return _sbuf.text(); }
    BtStr toBtStr() { return BtStr(_sbuf.text(), _sbuf.length()); }
    int length() const { return _sbuf.length(); }
    int capacity() const { return _sbuf.capacity(); }
    void rewind() { _sbuf.rewind(); }
};

#endif  // KVRN_BASE_BTSSTREAM_H
