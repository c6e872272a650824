/*
 * Drives IPv4 stream sockets through plain descriptors: resolving, connecting, accepting, waiting,
 * reading and writing. Timed operations turn their limit into a Deadline and hand what is left of
 * it to poll, so a retry after an interruption uses up the same budget instead of starting a new
 * one. Connects fill their address through GetServerByName and, when they do not finish at once,
 * take their outcome from waitConnected. Exact-count reads end in readWithin. Reads and writes
 * share one process-wide error flag, cleared as they begin and set through reportIOError, so a
 * caller must look at it before the next transfer.
 */
#include "net/btsocket_c.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Atomic so that a second thread driving its own descriptors (a test's peer)
// does not race; the callback and its data are still set from one thread.
std::atomic<int> g_io_error{0};
std::atomic<BtSocketErrorCallback> g_error_callback{nullptr};
std::atomic<void*> g_error_data{nullptr};
std::atomic<int> g_read_timeout_seconds{0};

// The callback runs before the flag is set and before the failing function returns. A callback
// that asks BtSocketIOError therefore still sees the old value, and one that changes errno changes
// what the caller will read as the cause.
void reportIOError() {
    BtSocketErrorCallback callback = g_error_callback.load();
    if (callback)
        callback(g_error_data.load());
    g_io_error = 1;
}

using Clock = std::chrono::steady_clock;

// A point in time, or none for "no limit".
struct Deadline {
    // A negative timeoutMs clears limited; at then lies in the past but is not consulted, because
    // remainingMs returns first.
    explicit Deadline(int timeoutMs)
        : limited(timeoutMs >= 0), at(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    // Milliseconds left, rounded up so that poll never wakes early; -1 without limit.
    int remainingMs() const {
        if (!limited)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now());
        // A passed deadline must come out as 0: a negative number would tell poll to wait without
        // limit.
        if (left.count() <= 0)
            return 0;
        // With 1200 microseconds left this gives (1200 + 999) / 1000 = 2 ms; plain division would
        // give 1 and end the wait 200 microseconds early.
        return static_cast<int>((left.count() + 999) / 1000);
    }
    bool limited;
    Clock::time_point at;
};

// poll on one descriptor for the given events, retried on EINTR with the time
// left. 1 ready, 0 time-out, -1 error (errno; EBADF for an invalid descriptor).
int pollOne(int fd, short events, const Deadline& deadline) {
    // poll ignores negative descriptors and would sleep out the whole limit, so they are refused
    // before the wait.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, deadline.remainingMs());
        if (r < 0 && errno == EINTR)
            continue;
        // poll counts a descriptor that is not open as ready and marks it POLLNVAL, so that case
        // is turned into an error here. POLLERR and POLLHUP still count as ready: the recv or
        // getsockopt that follows brings out the reason.
        if (r > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            return -1;
        }
        return r;
    }
}

int fillAddress(sockaddr_in* address, const char* host, int port) {
    return GetServerByName(address, host, port);
}

}  // namespace

int BtSocketIOError() {
    return g_io_error;
}

// The pair is stored in two steps, not as one unit, so set it while no other thread is
// transferring through this layer.
void BtSocketSetErrorCallback(BtSocketErrorCallback callback, void* data) {
    g_error_callback = callback;
    g_error_data = data;
}

// Negative values are stored as 0, meaning no limit. BtSocketRead picks the value up as it starts,
// so a change does not reach a read that is already waiting, and the functions taking timeoutMs
// ignore it.
void BtSocketSetReadTimeout(int seconds) {
    g_read_timeout_seconds = seconds < 0 ? 0 : seconds;
}

int BtSocketGetReadTimeout() {
    return g_read_timeout_seconds.load();
}

int BtSocketCreate() {
    // Asking for close-on-exec in the socket call itself leaves no gap in which another thread's
    // fork and exec could inherit the descriptor.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int BtSocketClose(int fd) {
    return ::close(fd);
}

int BtSocketAbort(int fd) {
    linger l{1, 0};
    // The descriptor is closed on this path too, so the caller must not close it again after a -1.
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0) {
        std::perror("setsockopt(2)");
        ::close(fd);
        return -1;
    }
    return ::close(fd);
}

int BtSocketShutdownWrite(int fd) {
    return ::shutdown(fd, SHUT_WR);
}

// gethostbyname_r keeps its strings and address list inside work, so the address is copied out
// before work is destroyed. On failure address is left unwritten.
int GetServerByName(sockaddr_in* address, const char* host, int port) {
    if (host == nullptr) {
        h_errno = HOST_NOT_FOUND;
        return 0;
    }
    hostent entry;
    hostent* result = nullptr;
    int herr = 0;
    std::vector<char> work(1024);
    for (;;) {
        int r = ::gethostbyname_r(host, &entry, work.data(), work.size(), &result, &herr);
        // ERANGE means that work was too small. It doubles from 1024 bytes up to 1 MiB, ten times
        // at most, after which the lookup counts as failed.
        if (r == ERANGE && work.size() < (1u << 20)) {
            work.resize(work.size() * 2);
            continue;
        }
        break;
    }
    if (result == nullptr || result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr ||
        result->h_addrtype != AF_INET || result->h_length != 4) {
        // A result that is missing or not IPv4 can come with herr 0. HOST_NOT_FOUND stands in
        // then, because callers take a non-zero h_errno as the sign that the name, not the
        // connection, was the trouble.
        h_errno = herr != 0 ? herr : HOST_NOT_FOUND;
        return 0;
    }
    std::memset(address, 0, sizeof *address);
    address->sin_family = static_cast<sa_family_t>(result->h_addrtype);
    // The port is narrowed to 16 bits, so 65537 would become 1; callers must keep it within 0 to
    // 65535.
    address->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&address->sin_addr, result->h_addr_list[0], 4);
    return 1;
}

void BtHStrError(char* buffer, int size) {
    if (buffer == nullptr || size <= 0)
        return;
    std::snprintf(buffer, static_cast<size_t>(size), "%s", ::hstrerror(h_errno));
}

int BtSocketLocalPort(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        return -1;
    return ntohs(a.sin_port);
}

namespace {

// Waits for a connect in progress to end: 1 connected, 0 failed (errno,
// ETIMEDOUT when the deadline passed).
int waitConnected(int fd, const Deadline& deadline) {
    int ready = pollOne(fd, POLLOUT, deadline);
    if (ready == 0) {
        errno = ETIMEDOUT;
        return 0;
    }
    if (ready < 0)
        return 0;
    // A failed connect makes the socket writable just as a finished one does, so POLLOUT alone
    // proves nothing. SO_ERROR holds the outcome, and reading it also clears it.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0)
        return 0;
    if (soerr != 0) {
        errno = soerr;
        return 0;
    }
    errno = 0;
    return 1;
}

}  // namespace

int BtSocketConnect(int fd, const char* host, int port) {
    h_errno = 0;
    errno = 0;
    sockaddr_in a;
    if (!fillAddress(&a, host, port))
        return 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS)
        return 1;
    // An interrupted connect goes on in the background; a second connect would fail.
    if (errno == EINTR)
        return waitConnected(fd, Deadline(-1));
    return 0;
}

int BtSocketConnectWithin(int fd, const char* host, int port, int timeoutMs) {
    h_errno = 0;
    errno = 0;
    sockaddr_in a;
    if (!fillAddress(&a, host, port))
        return 0;
    // The clock starts after the name lookup, so time spent in the resolver does not count against
    // timeoutMs.
    Deadline deadline(timeoutMs);
    // Without a limit the descriptor's mode is not touched: a blocking socket waits inside
    // connect, while a non-blocking or interrupted one waits in poll.
    if (timeoutMs < 0) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return 1;
        if (errno == EINPROGRESS || errno == EINTR)
            return waitConnected(fd, deadline);
        return 0;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return 0;
    // A blocking connect could outlast the deadline. In non-blocking mode it returns at once and
    // waitConnected keeps the time.
    if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return 0;
    int result = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        result = 1;
    else if (errno == EINPROGRESS || errno == EINTR)
        result = waitConnected(fd, deadline);
    // Restoring the flags may overwrite errno, so the reason for a failed connect is carried
    // across that call.
    int saved = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = result ? 0 : saved;
    return result;
}

// Looks twice, each time with a zero limit. The first look separates "still in progress" from
// "ended", which waitConnected would report as a time-out failure; the second fetches the outcome.
// Since that clears the socket's stored error, the reason for a failure is to be read from errno
// after this call, not by asking again.
int BtSocketConnectProgress(int fd) {
    int ready = pollOne(fd, POLLOUT, Deadline(0));
    if (ready == 0)
        return 0;
    if (ready < 0)
        return -1;
    return waitConnected(fd, Deadline(0)) ? 1 : -1;
}

int BtSocketBind(int fd, int port) {
    // A record of its own per call: concurrent binds must not share one.
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        return -1;
    return fd;
}

int BtSocketBindAddress(int fd, const char* localHost, int port) {
    if (localHost == nullptr)
        return BtSocketBind(fd, port);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton accepts dotted numeric addresses and does no lookup, so a name such as "localhost"
    // ends here with EINVAL.
    if (::inet_pton(AF_INET, localHost, &a.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        return -1;
    return fd;
}

int BtSocketListenOnly(int fd, int backlog) {
    return ::listen(fd, backlog);
}

int BtSocketListen(int fd, int port, int backlog) {
    if (BtSocketBind(fd, port) < 0)
        return -1;
    return BtSocketListenOnly(fd, backlog);
}

int BtSocketListenWithReuseaddr(int fd, int port, int backlog) {
    // SO_REUSEADDR has to be set before bind to matter there; it lets a restarted listener take a
    // port whose old connections are still in TIME_WAIT.
    if (BtSocketSetReuseAddr(fd, 1) < 0)
        return -1;
    return BtSocketListen(fd, port, backlog);
}

int BtSocketWaitForConnection(int fd) {
    for (;;) {
        int r = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int BtSocketAcceptIfReady(int fd) {
    int ready = BtSocketReady(fd);
    if (ready < 0)
        return -1;
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    return BtSocketWaitForConnection(fd);
}

int BtSocketsWaitReady(const int* fds, int count, int seconds, int microseconds) {
    if (count < 0 || (count > 0 && fds == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    // With count 0 the set is empty and poll just sleeps for the limit, without end when seconds
    // is negative.
    std::vector<pollfd> set(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (fds[i] < 0) {
            errno = EBADF;
            return -1;
        }
        set[i] = pollfd{fds[i], POLLIN, 0};
    }
    long long ms = -1;
    if (seconds >= 0) {
        long long us = microseconds < 0 ? 0 : microseconds;
        // Microseconds round up to whole milliseconds: 0 s and 30000 us give 30 ms, 2 s and 1 us
        // give 2001 ms. The sum is made in long long and then capped, so a large seconds cannot
        // overflow the int that Deadline takes.
        ms = static_cast<long long>(seconds) * 1000 + (us + 999) / 1000;
        if (ms > 0x7fffffff)
            ms = 0x7fffffff;
    }
    Deadline deadline(static_cast<int>(ms));
    for (;;) {
        int r = ::poll(set.data(), set.size(), deadline.remainingMs());
        if (r >= 0) {
            // One descriptor that is not open fails the whole call, even when others in the set
            // are ready.
            for (const pollfd& p : set) {
                if (p.revents & POLLNVAL) {
                    errno = EBADF;
                    return -1;
                }
            }
            return r;
        }
        if (errno == EINTR)
            continue;
        // Retrying a persistent failure would spin for ever.
        std::perror("poll");
        return -1;
    }
}

int BtSocketWaitReady(int fd, int seconds, int microseconds) {
    return BtSocketsWaitReady(&fd, 1, seconds, microseconds);
}

int BtSocketReady(int fd) {
    return BtSocketWaitReady(fd, 0, 0);
}

int BtSocketWaitWritable(int fd, int timeoutMs) {
    return pollOne(fd, POLLOUT, Deadline(timeoutMs));
}

int BtSocketWaitReadableMs(int fd, int timeoutMs) {
    return pollOne(fd, POLLIN, Deadline(timeoutMs));
}

int BtSocketReadPacket(int fd, void* buffer, int n) {
    return static_cast<int>(::recv(fd, buffer, static_cast<size_t>(n), 0));
}

namespace {

// The bounded exact-count read. A readiness poll costs a system call of its
// own, so the bytes are asked for first and poll only waits when none are
// there. With onlyIfReady, an empty socket at the start answers
// kReadNothingReadable at once, before anything is changed (the I/O error flag
// included), as a readiness test would have.
const int kReadNothingReadable = -2;

int readWithin(int fd, void* buffer, int n, int timeoutMs, bool onlyIfReady) {
    // An empty request succeeds without touching the socket, also with onlyIfReady set, and counts
    // as a clean read for the error flag.
    if (n <= 0) {
        g_io_error = 0;
        return 0;
    }
    Deadline deadline(timeoutMs);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    int count = 0;
    // While started is false nothing visible has been changed; the first recv that brings bytes,
    // end-of-stream or a real error sets it and clears the flag.
    bool started = !onlyIfReady;
    if (started)
        g_io_error = 0;
    while (count < n) {
        // Never wait inside recv: the deadline is kept by poll alone.
        ssize_t r = ::recv(fd, out + count, static_cast<size_t>(n - count), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (!started) {
            // A descriptor that is not open reads as "not readable", as poll's
            // POLLNVAL does for a readiness test.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EBADF)) {
                errno = EAGAIN;
                return kReadNothingReadable;
            }
            started = true;
            g_io_error = 0;
        }
        // End-of-stream is not an I/O error: the flag stays 0, the callback is not run, and the
        // caller learns of it from the short count.
        if (r == 0) {
            std::fprintf(stderr, "SocketRead: BtSocketReadPacket returned 0\n");
            return count;
        }
        if (r > 0) {
            count += static_cast<int>(r);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            reportIOError();
            return -1;
        }
        // Reached only when recv found nothing, so bytes already there are delivered even with a
        // limit of 0. For n = 10, a limit of 150 ms and a peer that stops after 3 bytes, the loop
        // takes the 3, waits here for the rest of the 150 ms and returns -1; the 3 are consumed
        // and not reported.
        int ready = pollOne(fd, POLLIN, deadline);
        if (ready == 0) {
            errno = ETIMEDOUT;
            reportIOError();
            return -1;
        }
        if (ready < 0) {
            reportIOError();
            return -1;
        }
    }
    return count;
}

}  // namespace

int BtSocketReadWithin(int fd, void* buffer, int n, int timeoutMs) {
    return readWithin(fd, buffer, n, timeoutMs, false);
}

int BtSocketReadWithinIfReady(int fd, void* buffer, int n, int timeoutMs) {
    return readWithin(fd, buffer, n, timeoutMs, true);
}

int BtSocketRead(int fd, void* buffer, int n) {
    int seconds = g_read_timeout_seconds.load();
    int limit = seconds > 0 ? seconds * 1000 : -1;
    return BtSocketReadWithin(fd, buffer, n, limit);
}

int BtSocketWrite(int fd, const void* data, int n) {
    g_io_error = 0;
    ssize_t r;
    do {
        // A negative n sends nothing, and as the result 0 then differs from n, it is reported as
        // an I/O error below.
        r = ::send(fd, data, static_cast<size_t>(n < 0 ? 0 : n), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        r = 0;
    // A partial send counts too: if 1000 of 4096 bytes are taken, the result is 1000 with the flag
    // set, and the caller has to keep the other 3096.
    if (r != n)
        reportIOError();
    return static_cast<int>(r);
}

int BtSocketSetNoDelay(int fd, int on) {
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int BtSocketSetReuseAddr(int fd, int on) {
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int BtSocketSetSendBufferSize(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int BtSocketSetReceiveBufferSize(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int BtSocketSetNonBlocking(int fd) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        std::perror("fcntl F_SETFL,FNDELAY");
        return -1;
    }
    return 0;
}

int BtSocketSetSynchronous(int fd) {
    if (::fcntl(fd, F_SETFL, O_SYNC) < 0) {
        std::perror("fcntl F_SETFL,FSYNC");
        return -1;
    }
    return 0;
}
