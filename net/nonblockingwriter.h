// NonBlockingWriter: sends through a transport that may take only part of what
// it is offered, without ever waiting. What the transport does not take now is
// queued in order (BtFifo) and sent before anything newer.
//
// When the transport takes everything, write() copies nothing; only the part
// that does not fit is copied into the queue.
//
// Queued bytes belong to one opening of the transport. A subclass whose
// transport can be closed and reopened overrides transportOpening(); when it
// changes, queued bytes are discarded instead of being sent to the new
// transport. BtSocketWriter below does this for a BtSocket. Owners may also
// call discardBufferedData() themselves when they close or reopen.
#ifndef KVRN_NET_NONBLOCKINGWRITER_H
#define KVRN_NET_NONBLOCKINGWRITER_H

#include <cstddef>

#include "net/btfifo.h"

class BtSocket;

class NonBlockingWriter {
  public:
    NonBlockingWriter() = default;
    virtual ~NonBlockingWriter() = default;
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    // Hands at most n bytes to the transport without waiting: how many it took
    // (0 to n), or a negative number on failure.
    virtual int sendWithoutBlocking(const void* data, size_t n) = 0;

    // Sends queued bytes first, then data (REQUIRES: n <= INT_MAX). Returns n when all n bytes were
    // sent or queued behind older ones (0 for n == 0 with nothing queued); -1 when the transport
    // failed, and then the new bytes are neither sent nor queued (bytes queued before stay queued).
    int write(const void* data, size_t n);
    // Sends as many queued bytes as the transport takes now: their count (0 when
    // none), or -1 on failure (the queue is unchanged from the failed block on).
    int sendBufferedData();

    bool bufferIsEmpty() const { return _fifo.size() == 0; }
    size_t bufferedSize() const { return _fifo.size(); }
    // Drops every queued byte (they are never sent).
    void discardBufferedData() { _fifo.clear(); }

    const BtFifo& fifo() const { return _fifo; }

  protected:
    // Identifies the transport's current opening; queued bytes from another
    // opening are discarded. The default never changes.
    virtual unsigned long transportOpening() const { return 0; }

  private:
    // Discards the queue when it was filled for another opening; true then.
    bool _dropStale();

    BtFifo _fifo;
    unsigned long _queued_for = 0;
};

// A NonBlockingWriter over a BtSocket (not owned). Bytes queued while the
// socket had one descriptor are discarded once it is closed or reopened.
class BtSocketWriter : public NonBlockingWriter {
  public:
    explicit BtSocketWriter(BtSocket* socket) : _socket(socket) {}
    // BtSocket::sendWithoutBlocking: 0 when the socket would block, -1 (error
    // recorded, "Error sending data on socket: %s") on failure.
    int sendWithoutBlocking(const void* data, size_t n) override;

  protected:
    unsigned long transportOpening() const override;

    BtSocket* _socket;
};

#endif  // KVRN_NET_NONBLOCKINGWRITER_H
