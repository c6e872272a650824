// BtSocket: one IPv4 TCP socket descriptor, owned.
//
// Operations never throw. A failing operation records an error with a
// formatted message in the process-wide holder (BtError, base/btexcept.h) and
// returns a failure result; callers test theExceptObj.errorOccurred(), read
// the message and clear the holder.
//
// Waiting: nothing here waits without limit unless asked to. receive() with a
// timeoutMs and waitReady() bound every wait with poll(2) and a deadline; no
// signal (in particular not the alarm signal) is involved.
#ifndef KVRN_NET_BTSOCKET_H
#define KVRN_NET_BTSOCKET_H

#include <string>

// Splits "host" or "host:port" (surrounding blanks ignored). Without a port,
// *port is defaultPort. With one, it must be 1 to 65535 in decimal digits.
// Returns false for an empty host or a malformed port (then *host and *port
// may hold anything); never records an error.
// Examples: "10.0.0.2" -> ("10.0.0.2", defaultPort); "localhost:5000" ->
// ("localhost", 5000); "h:", "h:0", "h:99999", "h:12x", ":80" -> false.
bool BtParseHostPort(const char* address, int defaultPort, std::string* host, int* port);

// Resolves "host" or "host:port" into "a.b.c.d:port" (port defaultPort when
// none is given), so that later attempts need no name lookup, which may wait
// on the network. False for a malformed address or a name that does not
// resolve; never records an error.
bool BtResolveHostPort(const char* address, int defaultPort, std::string* numeric);

class BtSocket {
  public:
    BtSocket() = default;
    // Closes a valid descriptor.
    ~BtSocket();
    // A socket owns its descriptor: copies would close it twice.
    BtSocket(const BtSocket&) = delete;
    BtSocket& operator=(const BtSocket&) = delete;
    // Moving hands the descriptor over; the source becomes invalid.
    BtSocket(BtSocket&& other) noexcept;
    BtSocket& operator=(BtSocket&& other) noexcept;

    bool isValid() const { return _fd != -1; }
    int fd() const { return _fd; }
    // Changes every time this object gets or loses a descriptor (create,
    // accept into it, close, move). A writer that queued bytes for one opening
    // compares it to know they must not go to the next (net/nonblockingwriter.h).
    unsigned long opening() const { return _opening; }

    // A new IPv4 stream socket with address reuse on. A valid descriptor held
    // before is closed first. "Error creating socket: %s".
    bool create();

    // Connects to host (name or dotted address) at port, waiting as long as
    // the system does on a blocking socket. On failure records "Error
    // connecting to HOST on port PORT: REASON" (the resolver's text when the
    // name did not resolve, else the system's).
    bool connect(const char* host, int port);
    // The same, but gives up after timeoutMs (negative: no limit); a time-out
    // reads "...: Connection timed out". The blocking mode is unchanged.
    bool connect(const char* host, int port, int timeoutMs);
    // Connects to "host" or "host:port" (BtParseHostPort, port defaultPort
    // when none is given), timeoutMs as above. The message shows the port
    // actually used; a malformed address records "Error connecting to
    // ADDRESS: invalid address (expected host or host:port)".
    bool connectToAddress(const char* address, int defaultPort, int timeoutMs = -1);

    // Starts connecting to "host" or "host:port" (as connectToAddress) without
    // waiting: the socket is non-blocking from here on. The name is resolved
    // before this returns, at once for a dotted address.
    //   kConnectStarted     under way (or already made): see connectProgress;
    //   kConnectFailed      the attempt failed at once (e.g. refused); the
    //                       message is recorded as connect records it;
    //   kConnectBadAddress  a malformed address or a name that does not
    //                       resolve; the message is recorded.
    enum ConnectStart { kConnectStarted = 0, kConnectFailed = 1, kConnectBadAddress = 2 };
    ConnectStart startConnect(const char* address, int defaultPort);
    // Where the attempt of startConnect stands, without waiting: 1 made, 0
    // still under way, -1 failed with "Error connecting to HOST on port PORT:
    // REASON" recorded. -1 (nothing recorded) when no attempt was started.
    int connectProgress();

    // Binds to any local address at port (0 picks a free one; see localPort).
    // "Error binding socket: %s".
    bool bind(int port);
    // Binds to one local address, e.g. "127.0.0.1". "Error binding socket: %s".
    bool bind(const char* localAddress, int port);
    // Connections the system completes before they are accepted (5 unless
    // set; kSystemBacklog asks for the largest the system allows). Once that
    // many wait, further connects stall until one is accepted, so a server
    // expecting many clients at once wants more.
    static const int kSystemBacklog;
    void setBacklog(int backlog) { _backlog = backlog; }
    int backlog() const { return _backlog; }
    // "Could not listen on invalid socket" first when invalid; then
    // "Error listening on socket: %s".
    bool listen();
    // The next connection of this listening socket, into `into` (closing what
    // `into` held). Waits if none is pending; test ready() first to avoid that.
    // "Error accepting connection on socket: %s".
    bool accept(BtSocket& into);
    // Closes the descriptor; the socket is invalid afterwards even when closing
    // failed ("Error closing socket: %s"). Closing an invalid socket does nothing.
    bool close();
    // Takes over an open descriptor (a socketpair end, say), closing what the
    // socket held. The caller must not close fd any more.
    void adopt(int fd);
    // Gives the descriptor up without closing it: the caller owns it now and
    // the socket is invalid. Returns -1 when the socket was invalid.
    int release();
    // Resets the connection instead of ending it (the peer's reads fail with
    // ECONNRESET). Invalid afterwards.
    void abort();
    // Ends the write side; the peer reads end-of-stream. "Error shutting down
    // socket: %s".
    bool shutdownWrite();

    // Sets or clears the non-blocking flag, other status flags unchanged.
    // "Error getting socket options: %s" / "Error setting socket options: %s".
    bool setNonBlocking(bool on);
    bool isNonBlocking() const;
    // Failures are ignored.
    void setNoDelay(bool on);
    // Kernel buffer sizes (the system may round them); failures ignored.
    void setSendBufferSize(int bytes);
    void setReceiveBufferSize(int bytes);
    // The bound local port, or -1.
    int localPort() const;

    // Something is readable now (for a listening socket: a connection is
    // pending; also true at end-of-stream). False for an invalid socket.
    bool ready() const;
    // Waits at most timeoutMs (negative: no limit) until ready(). False on
    // time-out and for an invalid socket.
    bool waitReady(int timeoutMs) const;

    // Receives exactly n bytes into buffer (zero-filled first).
    //
    // Without timeoutMs this waits as long as it takes, unless the process-wide
    // read time-out (BtSocketSetReadTimeout) is set. With timeoutMs >= 0 the
    // whole call returns within about timeoutMs milliseconds; this is the form
    // to use when a peer may stall (timeoutMs < 0 means no limit).
    //
    // Returns:
    //   n        all bytes arrived;
    //   0..n-1   the peer closed first (nothing recorded);
    //   -1       an error, or the deadline passed before n bytes arrived. The
    //            holder then has "Error receiving data on socket: %s", with
    //            "Connection timed out" for the deadline. Bytes read before a
    //            time-out are lost: close the connection.
    // A result other than n also prints "BtSocketRead returned R instead of N"
    // on the standard error stream.
    int receive(unsigned char* buffer, unsigned n);
    int receive(unsigned char* buffer, unsigned n, int timeoutMs);
    // receive(buffer, n, timeoutMs) when something is readable now (what
    // ready() tests); otherwise kNothingReadable at once, with nothing consumed,
    // recorded or printed. Also kNothingReadable for an invalid socket. Saves
    // the readiness poll of a ready() followed by receive().
    static const int kNothingReadable = -2;
    int receiveIfReady(unsigned char* buffer, unsigned n, int timeoutMs);
    // Takes at most n bytes that are there now, never waiting: their count,
    // 0 at end-of-stream, kNothingReadable when none are there yet (also for
    // an invalid socket), or -1 with "Error receiving data on socket: %s".
    // Prints nothing: a reader that collects packets piecewise calls it often.
    int receiveAvailable(unsigned char* buffer, unsigned n);

    // Hands at most n bytes to the system without waiting: the count taken
    // (0 when it cannot take any now, which is not a failure), or -1 with
    // "Error sending data on socket: %s". Never raises SIGPIPE.
    int sendWithoutBlocking(const unsigned char* data, unsigned n);
    // Sends all n bytes, waiting for room as needed: n, or -1 with "Error
    // sending data on socket: %s".
    int send(const unsigned char* data, unsigned n);

  private:
    void _setFd(int fd);

    int _fd = -1;
    int _backlog = 5;
    // The peer of the attempt startConnect began, for its failure message.
    std::string _connect_host;
    int _connect_port = -1;
    unsigned long _opening = 0;
};

#endif  // KVRN_NET_BTSOCKET_H
