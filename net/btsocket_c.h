// Free-function layer over IPv4 TCP sockets: plain descriptors in, counts or
// status codes out. Nothing here records errors in the error holder; that is
// BtSocket's job (net/btsocket.h). Failures are reported by results, errno,
// h_errno (name lookup) and the process-wide input/output error flag.
//
// Readiness waits use poll(2), so descriptors of any number work and a wait
// never depends on a signal. Reads with a deadline (BtSocketReadWithin, and
// BtSocketRead when a read time-out is set) wait with poll as well; this layer
// never installs a signal handler and never uses the alarm signal.
//
// Process-wide state (the I/O error flag, the error callback, the read
// time-out) is not locked: one thread at a time drives this layer.
#ifndef KVRN_NET_BTSOCKET_C_H
#define KVRN_NET_BTSOCKET_C_H

#include <cstddef>

struct sockaddr_in;

// ---- process-wide state --------------------------------------------------

// 1 when the last BtSocketRead or BtSocketWrite failed or wrote short, else 0.
int BtSocketIOError();

typedef void (*BtSocketErrorCallback)(void* data);
// Called (with data) whenever a read fails or a write does not take all bytes.
// Null removes the callback.
void BtSocketSetErrorCallback(BtSocketErrorCallback callback, void* data);

// Limit in whole seconds for each BtSocketRead; 0 (the default) means none.
void BtSocketSetReadTimeout(int seconds);
int BtSocketGetReadTimeout();

// ---- descriptors ---------------------------------------------------------

// A new IPv4 stream socket (close-on-exec, so child processes never hold a
// connection open), or -1 with errno set.
int BtSocketCreate();
// close(2): 0 or -1.
int BtSocketClose(int fd);
// Resets the connection (linger 0, then close): the peer sees a reset, not an
// orderly end. 0 or -1.
int BtSocketAbort(int fd);
// Ends the write side; the peer reads end-of-stream. 0 or -1.
int BtSocketShutdownWrite(int fd);

// ---- addresses -----------------------------------------------------------

// Resolves host (a name or a dotted numeric address) into address, with the
// port in network byte order. 1 on success; 0 on failure, with h_errno holding
// the resolver's code (HOST_NOT_FOUND for a null host). Thread-safe.
int GetServerByName(struct sockaddr_in* address, const char* host, int port);
// The resolver's text for the current h_errno, cut to size - 1 characters.
void BtHStrError(char* buffer, int size);
// The local port a socket is bound to (useful after binding port 0), or -1.
int BtSocketLocalPort(int fd);

// ---- connecting, listening, accepting ------------------------------------

// Resolves host and connects. 1 when connected or in progress (EINPROGRESS on
// a non-blocking socket); 0 otherwise. Clears h_errno and errno first, so after
// a 0 a non-zero h_errno means the name did not resolve, else errno tells why.
int BtSocketConnect(int fd, const char* host, int port);
// The same, but waits at most timeoutMs for the connection to be made (a
// negative timeoutMs waits as long as the system does). 1 only when
// connected; 0 with errno ETIMEDOUT when the time ran out. The descriptor's
// blocking mode is left as it was.
int BtSocketConnectWithin(int fd, const char* host, int port, int timeoutMs);

// Where a connect that BtSocketConnect left in progress on a non-blocking
// socket stands, without waiting: 1 made, 0 still in progress, -1 failed
// (errno tells why).
int BtSocketConnectProgress(int fd);

// Binds to the wildcard address and port. fd, or -1.
int BtSocketBind(int fd, int port);
// Binds to one local address (e.g. "127.0.0.1") and port. fd, or -1.
int BtSocketBindAddress(int fd, const char* localHost, int port);
// listen(2): 0 or -1.
int BtSocketListenOnly(int fd, int backlog);
// Binds to the wildcard address and port, then listens: 0 or -1.
int BtSocketListen(int fd, int port, int backlog);
// The same with address reuse switched on first.
int BtSocketListenWithReuseaddr(int fd, int port, int backlog);
// accept(2), waiting if nothing is pending (retried on EINTR): the new
// descriptor (close-on-exec), or -1.
int BtSocketWaitForConnection(int fd);
// Accepts only when a connection is pending now: the new descriptor, or -1
// (errno EAGAIN when none was pending).
int BtSocketAcceptIfReady(int fd);

// ---- readiness -----------------------------------------------------------

// Waits until one of the count descriptors is readable (or at end-of-stream,
// or failed: a read then reports it). seconds < 0 waits without limit.
// Returns the number of ready descriptors (0 when the time ran out), or -1:
// errno EBADF when a descriptor is invalid or negative, or the poll error.
int BtSocketsWaitReady(const int* fds, int count, int seconds, int microseconds);
int BtSocketWaitReady(int fd, int seconds, int microseconds);
// BtSocketWaitReady(fd, 0, 0): readable right now? 1, 0 or -1.
int BtSocketReady(int fd);
// Waits up to timeoutMs (negative: no limit) until fd is writable: 1, 0 on
// time-out, -1 on error.
int BtSocketWaitWritable(int fd, int timeoutMs);
// Waits up to timeoutMs (negative: no limit) for readability: 1, 0 or -1.
int BtSocketWaitReadableMs(int fd, int timeoutMs);

// ---- reading and writing -------------------------------------------------

// One recv(2) without flags: the count, 0 at end-of-stream, or -1 (errno).
int BtSocketReadPacket(int fd, void* buffer, int n);
// Reads exactly n bytes, waiting as long as it takes (or, when a read time-out
// is set, at most that many seconds). Returns n; fewer when the peer closed
// first (the line "SocketRead: BtSocketReadPacket returned 0" goes to the
// standard error stream); -1 on an error or time-out (errno, ETIMEDOUT for the
// time-out), with the I/O error flag set and the error callback called.
int BtSocketRead(int fd, void* buffer, int n);
// BtSocketRead with a deadline of timeoutMs milliseconds for the whole call
// (negative: no limit; 0: only bytes that are already there). Works on blocking
// and non-blocking descriptors alike and never sleeps longer than the time left.
// After a time-out some bytes may have been consumed: the stream position is
// lost and the caller should close the connection.
int BtSocketReadWithin(int fd, void* buffer, int n, int timeoutMs);
// BtSocketReadWithin, but only when something is readable at the call (a byte,
// end-of-stream or an error, as BtSocketReady would say): otherwise returns -2
// at once (errno EAGAIN) with nothing consumed, nothing printed, the I/O error
// flag and the callback untouched. This is one system call where a readiness
// test followed by the read would be two or three. An invalid descriptor reads
// as nothing readable.
int BtSocketReadWithinIfReady(int fd, void* buffer, int n, int timeoutMs);
// One send(2) that never waits and never raises SIGPIPE: the count taken now,
// 0 when the socket cannot take bytes (EAGAIN), or -1 (errno). Clears the I/O
// error flag, then sets it (and calls the error callback) unless exactly n
// bytes were taken.
int BtSocketWrite(int fd, const void* data, int n);

// ---- options -------------------------------------------------------------

// setsockopt TCP_NODELAY / SO_REUSEADDR with the integer on: 0 or -1.
int BtSocketSetNoDelay(int fd, int on);
int BtSocketSetReuseAddr(int fd, int on);
// SO_SNDBUF / SO_RCVBUF (the system may round the size): 0 or -1.
int BtSocketSetSendBufferSize(int fd, int bytes);
int BtSocketSetReceiveBufferSize(int fd, int bytes);
// Replace the descriptor's status flags wholesale with non-blocking or
// synchronous mode; 0 or -1 (perror "fcntl F_SETFL,FNDELAY" / "fcntl
// F_SETFL,FSYNC" on failure).
int BtSocketSetNonBlocking(int fd);
int BtSocketSetSynchronous(int fd);

// Naps (BtNap, BtClkTck) live in base/btsystem.h.

#endif  // KVRN_NET_BTSOCKET_C_H
