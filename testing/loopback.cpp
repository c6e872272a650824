/*
 * Sets up real TCP connections on one machine for socket tests and plays the far end of a
 * connection from a separate thread. The test thread passes a script and its resume and close
 * requests through fields guarded by a mutex. The peer thread picks them up on each pass of its
 * loop and reports progress through atomics, which the wait functions poll against a deadline.
 * Setup runs in a fixed order, listen, connect, accept, and stops at the first step that fails.
 */
#include "testing/loopback.h"

#include <errno.h>

#include <algorithm>
#include <chrono>

#include "base/btexcept.h"
#include "net/btsocket_c.h"

namespace kvrntest {

namespace {

using Clock = std::chrono::steady_clock;

// Joins the step name and the pending message, as in "bind: message", or gives the step name alone
// when nothing is pending. The text is copied before clear(), and the holder ends up empty either
// way, so one step's error can't be taken for the next one's.
std::string takeError(const char* step) {
    std::string message = step;
    if (theExceptObj.errorOccurred()) {
        message += ": ";
        message += theExceptObj.exception()->message().text();
    }
    theExceptObj.clear();
    return message;
}

int msSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Catches a condition that came true during the last sleep. With timeoutMs 0 the loop body
    // doesn't run and this is the only check.
    return cond();
}

bool listenOnLoopback(BtSocket* listener, int* port, std::string* error, int bufferBytes) {
    std::string local;
    std::string& e = error ? *error : local;
    if (!listener->create()) {
        e = takeError("create");
        return false;
    }
    if (bufferBytes > 0) {
        // Accepted sockets inherit these.
        listener->setSendBufferSize(bufferBytes);
        listener->setReceiveBufferSize(bufferBytes);
    }
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // number is known only after the bind, hence the localPort() call further down.
    if (!listener->bind("127.0.0.1", 0)) {
        e = takeError("bind");
        return false;
    }
    if (!listener->listen()) {
        e = takeError("listen");
        return false;
    }
    *port = listener->localPort();
    return *port > 0;
}

// The time limit lies in waitReady(); accept() is called once a connection is waiting.
bool acceptWithin(BtSocket& listener, BtSocket* into, int timeoutMs) {
    if (!listener.waitReady(timeoutMs))
        return false;
    if (!listener.accept(*into)) {
        theExceptObj.clear();
        return false;
    }
    return true;
}

bool LoopbackPair::open(int bufferBytes) {
    if (!listenOnLoopback(&listener, &port, &error, bufferBytes))
        return false;
    if (!client.create()) {
        error = takeError("client create");
        return false;
    }
    if (bufferBytes > 0) {
        client.setSendBufferSize(bufferBytes);
        client.setReceiveBufferSize(bufferBytes);
    }
    // The kernel completes the handshake for a listening socket before anyone accepts, so a single
    // thread can connect first and accept afterwards without deadlock.
    if (!client.connect("127.0.0.1", port, 5000)) {
        error = takeError("client connect");
        return false;
    }
    if (!acceptWithin(listener, &server, 5000)) {
        error = "accept timed out";
        return false;
    }
    return true;
}

// The thread starts in the body, not in the initializer list: _thread is declared before the mutex
// and the flags, so an earlier start would let _run() use members that aren't constructed yet.
ScriptedPeer::ScriptedPeer(BtSocket& socket, bool reading)
    : _fd(socket.release()), _reading(reading) {
    _thread = std::thread([this] { _run(); });
}

// The join comes before the close, so the loop can't use a descriptor number that has been closed
// and perhaps reused. _closed prevents a second close when _run() already did it.
ScriptedPeer::~ScriptedPeer() {
    _stop = true;
    if (_thread.joinable())
        _thread.join();
    if (!_closed && _fd >= 0)
        BtSocketClose(_fd);
}

// _run() copies the first script it sees and doesn't look again, so a later send() has no effect.
void ScriptedPeer::send(const PeerScript& script) {
    std::lock_guard<std::mutex> lock(_mutex);
    _script = script;
    _has_script = true;
}

void ScriptedPeer::send(const std::string& bytes) {
    PeerScript s;
    s.bytes = bytes;
    send(s);
}

void ScriptedPeer::resume() {
    std::lock_guard<std::mutex> lock(_mutex);
    _resume = true;
}

void ScriptedPeer::setReading(bool on) {
    _reading = on;
}

// The lock is released before the wait because _run() needs the same mutex to see the request. The
// call gives up after 5 seconds, so closed() tells whether it happened.
void ScriptedPeer::close(bool reset) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _close_request = true;
        _reset_request = reset;
    }
    waitClosed(5000);
}

std::string ScriptedPeer::received() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _received;
}

size_t ScriptedPeer::receivedCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _received.size();
}

bool ScriptedPeer::waitSent(size_t n, int timeoutMs) const {
    return waitUntil([&] { return sentCount() >= n; }, timeoutMs);
}

bool ScriptedPeer::waitStalled(int timeoutMs) const {
    return waitUntil([&] { return stalled(); }, timeoutMs);
}

bool ScriptedPeer::waitClosed(int timeoutMs) const {
    return waitUntil([&] { return closed(); }, timeoutMs);
}

bool ScriptedPeer::waitReceived(size_t n, int timeoutMs) const {
    return waitUntil([&] { return receivedCount() >= n; }, timeoutMs);
}

bool ScriptedPeer::waitPeerClosed(int timeoutMs) const {
    return waitUntil([&] { return peerClosed(); }, timeoutMs);
}

// Each pass takes requests, reads, decides on closing, handles the stall and then writes at most
// once. The descriptor is non-blocking so that a full send buffer can't keep the loop from
// noticing a stop or close request.
void ScriptedPeer::_run() {
    BtSocketSetNoDelay(_fd, 1);
    BtSocketSetNonBlocking(_fd);

    PeerScript script;
    bool started = false;
    bool write_failed = false;
    bool stall_done = false;
    size_t chunk_index = 0;
    size_t chunk_left = 0;
    // An hour in the past, so the first chunk doesn't wait for gapMs.
    Clock::time_point chunk_end = Clock::now() - std::chrono::hours(1);
    Clock::time_point stall_start;
    std::vector<char> buffer(65536);

    while (!_stop) {
        bool progressed = false;
        bool close_now = false;
        bool reset_now = false;
        bool resume_now = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_has_script && !started) {
                script = _script;
                started = true;
            }
            close_now = _close_request;
            reset_now = _reset_request;
            resume_now = _resume;
            // A resume() is used up by the pass that sees it, even if no stall is pending. Call
            // waitStalled() first, or the request is lost.
            _resume = false;
        }

        if (_reading && !_peer_closed) {
            // At most 16 reads of 64 KiB, 1 MiB a pass, so a fast sender can't hold off writing
            // and close requests.
            for (int round = 0; round < 16; ++round) {
                int r = BtSocketReadPacket(_fd, buffer.data(), static_cast<int>(buffer.size()));
                if (r > 0) {
                    std::lock_guard<std::mutex> lock(_mutex);
                    _received.append(buffer.data(), static_cast<size_t>(r));
                    progressed = true;
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    _peer_closed = true;
                break;
            }
        }

        size_t pos = _sent;
        bool stall_pending =
            started && script.stallAt >= 0 && !stall_done && pos >= size_t(script.stallAt);
        // A pending stall holds back a scripted close: with stallAt and closeAt both 10, the
        // connection stays open until the stall ends. A close() request isn't held back.
        if (started && script.closeAt >= 0 && pos >= size_t(script.closeAt) && !stall_pending) {
            close_now = true;
            reset_now = reset_now || script.resetAtClose;
        }
        if (close_now) {
            if (reset_now)
                BtSocketAbort(_fd);
            else
                BtSocketClose(_fd);
            _closed = true;
            return;
        }

        if (stall_pending) {
            if (!_stalled) {
                _stalled = true;
                stall_start = Clock::now();
            }
            if (resume_now || (script.stallMs >= 0 && msSince(stall_start) >= script.stallMs)) {
                _stalled = false;
                stall_done = true;
            }
        }

        bool gap_over = chunk_left > 0 || msSince(chunk_end) >= script.gapMs;
        if (started && !_stalled && !write_failed && pos < script.bytes.size() && gap_over) {
            // Chunks {3, 5} over 16 bytes give writes of 3, 5, 5 and 3 when the socket takes them
            // whole. A size of 0 is raised to 1, since an empty write would make no progress.
            if (chunk_left == 0) {
                size_t c = script.chunks.empty()
                               ? script.bytes.size() - pos
                               : script.chunks[std::min(chunk_index, script.chunks.size() - 1)];
                chunk_left = std::max<size_t>(c, 1);
                ++chunk_index;
            }
            // Writes are cut at stallAt and closeAt so the count sent is exact there. With a chunk
            // of 100 and stallAt 40, 40 bytes go out, and the other 60 follow after the stall
            // without another gap.
            size_t limit = std::min(chunk_left, script.bytes.size() - pos);
            if (script.stallAt >= 0 && !stall_done && size_t(script.stallAt) > pos)
                limit = std::min(limit, size_t(script.stallAt) - pos);
            if (script.closeAt >= 0 && size_t(script.closeAt) > pos)
                limit = std::min(limit, size_t(script.closeAt) - pos);
            int r = BtSocketWrite(_fd, script.bytes.data() + pos, static_cast<int>(limit));
            if (r > 0) {
                _sent += static_cast<size_t>(r);
                chunk_left -= static_cast<size_t>(r);
                if (chunk_left == 0)
                    chunk_end = Clock::now();
                progressed = true;
            } else if (r < 0) {
                write_failed = true;
            }
        }

        // Waiting for readability wakes the loop early when data comes. After the peer has closed,
        // the socket would count as readable all the time and the loop would spin, so it sleeps
        // instead.
        if (!progressed) {
            if (_reading && !_peer_closed)
                BtSocketWaitReadableMs(_fd, 1);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace kvrntest
