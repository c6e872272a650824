// Test helpers over real loopback sockets (127.0.0.1, ephemeral ports):
// a connected socket pair, a scripted peer, and waits on a condition with a
// deadline. Everything is bounded in time; nothing sleeps to synchronise.
#ifndef KVRN_TESTING_LOOPBACK_H
#define KVRN_TESTING_LOOPBACK_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/btsocket.h"

namespace kvrntest {

// Checks cond every millisecond or so until it holds or timeoutMs passed.
// True when cond held (it is checked once more at the deadline).
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

// A listening socket on 127.0.0.1 at a free port. False (message in *error,
// error holder cleared) when any step failed.
bool listenOnLoopback(BtSocket* listener, int* port, std::string* error = nullptr,
                      int bufferBytes = 0);

// Accepts one connection on listener into *into, waiting at most timeoutMs.
bool acceptWithin(BtSocket& listener, BtSocket* into, int timeoutMs = 5000);

// A listener on 127.0.0.1 port 0, a client connected to it and the server
// side accepted. Both connected sockets are left in blocking mode.
struct LoopbackPair {
    BtSocket listener;
    BtSocket client;
    BtSocket server;
    int port = -1;
    std::string error;

    // False with the reason in error (and the error holder cleared). With
    // bufferBytes > 0 the kernel send and receive buffers of both ends are
    // set to about that size before connecting (shrinking them on a live
    // connection makes TCP drop and retransmit with growing delays), so a
    // peer that stops reading fills them quickly.
    bool open(int bufferBytes = 0);
};

// What a ScriptedPeer sends, and how.
struct PeerScript {
    std::string bytes;
    // Sizes of successive writes; the last size repeats. Empty: one write.
    std::vector<size_t> chunks;
    // Pause between two chunks, so that they arrive as separate pieces.
    int gapMs = 0;
    // After this many bytes, stop sending until resume() (or stallMs passed,
    // when stallMs >= 0). -1: never.
    long stallAt = -1;
    int stallMs = -1;
    // After this many bytes, close the connection (reset it instead when
    // resetAtClose). Also applies at the end when it equals bytes.size().
    long closeAt = -1;
    bool resetAtClose = false;
};

// The far end of a connection, run on its own thread. It writes its script
// and, while reading is on (the default), drains and keeps what it receives;
// with reading off, the other side's send buffer fills up.
//
// The peer thread uses only the descriptor-level functions (net/btsocket_c.h),
// never the error holder, so the test thread owns theExceptObj alone.
class ScriptedPeer {
  public:
    // Takes over the socket's descriptor.
    explicit ScriptedPeer(BtSocket& socket, bool reading = true);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Starts sending script (once; call before or after reading began).
    void send(const PeerScript& script);
    // Convenience: sends bytes in one write.
    void send(const std::string& bytes);
    void resume();
    void setReading(bool on);
    // Closes now (reset when reset is true).
    void close(bool reset = false);

    size_t sentCount() const { return _sent.load(); }
    bool stalled() const { return _stalled.load(); }
    bool closed() const { return _closed.load(); }
    // The other side ended or reset the connection.
    bool peerClosed() const { return _peer_closed.load(); }
    std::string received() const;
    size_t receivedCount() const;

    bool waitSent(size_t n, int timeoutMs = 5000) const;
    bool waitStalled(int timeoutMs = 5000) const;
    bool waitClosed(int timeoutMs = 5000) const;
    bool waitReceived(size_t n, int timeoutMs = 5000) const;
    bool waitPeerClosed(int timeoutMs = 5000) const;

  private:
    void _run();

    int _fd;
    std::thread _thread;
    mutable std::mutex _mutex;
    PeerScript _script;
    bool _has_script = false;
    bool _resume = false;
    bool _close_request = false;
    bool _reset_request = false;
    std::string _received;
    std::atomic<bool> _reading;
    std::atomic<bool> _stop{false};
    std::atomic<size_t> _sent{0};
    std::atomic<bool> _stalled{false};
    std::atomic<bool> _closed{false};
    std::atomic<bool> _peer_closed{false};
};

}  // namespace kvrntest

#endif  // KVRN_TESTING_LOOPBACK_H
