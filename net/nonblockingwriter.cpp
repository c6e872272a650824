/*
 * Sends older queued bytes before newer ones and queues whatever the transport declines. write()
 * first drains through sendBufferedData(), which discards a queue filled for another opening; only
 * once the queue is empty do new bytes go straight to the transport. So the queue holds bytes of a
 * single opening, recorded in _queued_for.
 */
#include "net/nonblockingwriter.h"

#include "net/btsocket.h"

namespace {

// The transport reports counts as int; never offer more than it can report.
constexpr size_t kMaxOffer = size_t(1) << 30;

}  // namespace

bool NonBlockingWriter::_dropStale() {
    if (_queued_for == transportOpening())
        return false;
    _fifo.clear();
    return true;
}

int NonBlockingWriter::sendBufferedData() {
    if (_fifo.empty() || _dropStale())
        return 0;
    int total = 0;
    while (!_fifo.empty()) {
        unsigned contiguous = 0;
        const unsigned char* p = _fifo.dataAt(_fifo.begin(), &contiguous);
        int r = sendWithoutBlocking(p, contiguous);
        if (r < 0)
            return -1;
        _fifo.discard(static_cast<size_t>(r));
        total += r;
        if (static_cast<unsigned>(r) < contiguous)
            break;
    }
    return total;
}

int NonBlockingWriter::write(const void* data, size_t n) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (!_fifo.empty()) {
        if (sendBufferedData() < 0)
            return -1;
        if (!_fifo.empty()) {
            // The drain left bytes behind, so the queue belongs to the current opening and
            // _queued_for already matches.
            _fifo.put(bytes, n);
            return static_cast<int>(n);
        }
    }
    if (n == 0)
        return 0;
    // The fast path: nothing queued, and the transport usually takes it all.
    size_t offer = n < kMaxOffer ? n : kMaxOffer;
    int r = sendWithoutBlocking(bytes, offer);
    if (r < 0)
        return -1;
    size_t taken = static_cast<size_t>(r);
    if (taken < n) {
        // Tags a queue that was empty until now; with an old tag, the next drain would drop these
        // bytes as stale.
        _queued_for = transportOpening();
        _fifo.put(bytes + taken, n - taken);
    }
    return static_cast<int>(n);
}

int BtSocketWriter::sendWithoutBlocking(const void* data, size_t n) {
    // Clamped to the largest int because the count comes back as one.
    unsigned offer = n > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned>(n);
    return _socket->sendWithoutBlocking(static_cast<const unsigned char*>(data), offer);
}

unsigned long BtSocketWriter::transportOpening() const {
    return _socket->opening();
}
