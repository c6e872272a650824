/*
 * Implements an owning TCP socket on top of the BtSocket* functions and system calls, turning
 * failure results into recorded messages. Each assignment to _fd is made in _setFd, which also
 * steps the opening counter and drops a pending connection attempt. Connecting either waits for
 * the outcome or is begun by startConnect and followed with connectProgress. Messages are built
 * from errno or h_errno, so these are saved before calls that could overwrite them.
 */
#include "net/btsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/btexcept.h"
#include "net/btsocket_c.h"

namespace {

// The casts matter because isspace is undefined for negative char values. The backward scan stops
// at b, so an all-blank string gives an empty result.
std::string trimmed(const char* s) {
    const char* b = s;
    while (*b && std::isspace(static_cast<unsigned char>(*b)))
        ++b;
    const char* e = b + std::strlen(b);
    while (e > b && std::isspace(static_cast<unsigned char>(e[-1])))
        --e;
    return std::string(b, e);
}

}  // namespace

bool BtParseHostPort(const char* address, int defaultPort, std::string* host, int* port) {
    if (address == nullptr)
        return false;
    std::string a = trimmed(address);
    // Splitting at the last colon leaves any earlier one in the host, which the final test
    // refuses: "::1" splits into host ":" and port 1 and fails.
    std::string::size_type colon = a.rfind(':');
    if (colon == std::string::npos) {
        *host = a;
        *port = defaultPort;
        return !a.empty();
    }
    std::string digits = a.substr(colon + 1);
    // At most five digits keeps value within 99999, so the int cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5)
        return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *host = a.substr(0, colon);
    *port = value;
    return !host->empty() && host->find(':') == std::string::npos;
}

BtSocket::~BtSocket() {
    if (isValid())
        BtSocketClose(_fd);
}

BtSocket::BtSocket(BtSocket&& other) noexcept : _backlog(other._backlog) {
    _setFd(other._fd);
    other._setFd(-1);
}

BtSocket& BtSocket::operator=(BtSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        if (isValid())
            BtSocketClose(_fd);
        _backlog = other._backlog;
        _setFd(other._fd);
        other._setFd(-1);
    }
    return *this;
}

void BtSocket::_setFd(int fd) {
    _fd = fd;
    // Counts a loss as well as a gain, so closing and creating again steps it twice, and whoever
    // noted the earlier value sees a difference.
    ++_opening;
    // An attempt belongs to the descriptor it was started on.
    _connect_port = -1;
}

bool BtSocket::create() {
    if (isValid())
        close();
    _setFd(BtSocketCreate());
    bool ok = isValid();
    if (!ok)
        BtError("Error creating socket: %s", std::strerror(errno));
    BtSocketSetReuseAddr(_fd, 1);
    return ok;
}

namespace {

void recordConnectError(const char* host, int port) {
    // Both codes are saved first because building the string may change errno. A non-zero h_errno
    // wins over errno, since a failed lookup means that no connection was tried.
    int err = errno;
    int herr = h_errno;
    std::string msg = "Error connecting to ";
    if (host)
        msg += host;
    msg += " on port " + std::to_string(port);
    if (herr != 0) {
        char text[256];
        h_errno = herr;
        BtHStrError(text, sizeof text);
        msg += ": ";
        msg += text;
    } else if (err != 0) {
        msg += ": ";
        msg += std::strerror(err);
    }
    // Passed as an argument, so that a percent sign in the host is not taken as a format
    // directive.
    BtError("%s", msg.c_str());
}

}  // namespace

bool BtSocket::connect(const char* host, int port) {
    if (BtSocketConnect(_fd, host, port))
        return true;
    recordConnectError(host, port);
    return false;
}

bool BtSocket::connect(const char* host, int port, int timeoutMs) {
    if (BtSocketConnectWithin(_fd, host, port, timeoutMs))
        return true;
    recordConnectError(host, port);
    return false;
}

bool BtSocket::connectToAddress(const char* address, int defaultPort, int timeoutMs) {
    std::string host;
    int port = defaultPort;
    if (!BtParseHostPort(address, defaultPort, &host, &port)) {
        BtError("Error connecting to %s: invalid address (expected host or host:port)",
                address ? address : "");
        return false;
    }
    return connect(host.c_str(), port, timeoutMs);
}

bool BtResolveHostPort(const char* address, int defaultPort, std::string* numeric) {
    std::string host;
    int port = defaultPort;
    if (!BtParseHostPort(address, defaultPort, &host, &port))
        return false;
    sockaddr_in a;
    if (!GetServerByName(&a, host.c_str(), port))
        return false;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr)
        return false;
    *numeric = std::string(text) + ":" + std::to_string(port);
    return true;
}

BtSocket::ConnectStart BtSocket::startConnect(const char* address, int defaultPort) {
    std::string host;
    int port = defaultPort;
    // Cleared first, so a start that fails leaves connectProgress no earlier attempt to report.
    _connect_port = -1;
    if (!BtParseHostPort(address, defaultPort, &host, &port)) {
        BtError("Error connecting to %s: invalid address (expected host or host:port)",
                address ? address : "");
        return kConnectBadAddress;
    }
    if (!setNonBlocking(true))
        return kConnectFailed;
    if (!BtSocketConnect(_fd, host.c_str(), port)) {
        // Read before recordConnectError runs, whose calls could change it. Non-zero is taken as a
        // failed name lookup, which is reported as a bad address, not as a failed attempt.
        bool unresolved = h_errno != 0;
        recordConnectError(host.c_str(), port);
        return unresolved ? kConnectBadAddress : kConnectFailed;
    }
    _connect_host = host;
    _connect_port = port;
    return kConnectStarted;
}

// A final result is given once: both 1 and -1 clear _connect_port, so the next call returns -1
// without recording anything. A result of 0 leaves the attempt open for another call.
int BtSocket::connectProgress() {
    if (_connect_port < 0)
        return -1;
    int r = BtSocketConnectProgress(_fd);
    if (r < 0) {
        // A leftover lookup error would otherwise take precedence over errno in the message.
        h_errno = 0;
        recordConnectError(_connect_host.c_str(), _connect_port);
        _connect_port = -1;
    } else if (r > 0) {
        _connect_port = -1;
    }
    return r;
}

bool BtSocket::bind(int port) {
    if (BtSocketBind(_fd, port) < 0) {
        BtError("Error binding socket: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool BtSocket::bind(const char* localAddress, int port) {
    if (BtSocketBindAddress(_fd, localAddress, port) < 0) {
        BtError("Error binding socket: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool BtSocket::listen() {
    if (!isValid())
        BtError("Could not listen on invalid socket");
    if (BtSocketListenOnly(_fd, _backlog) < 0) {
        BtError("Error listening on socket: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool BtSocket::accept(BtSocket& into) {
    int fd = BtSocketWaitForConnection(_fd);
    // Saved because closing what into held may overwrite errno. into loses its old connection even
    // when the accept fails.
    int err = errno;
    if (into.isValid())
        into.close();
    into._setFd(fd);
    if (fd < 0) {
        BtError("Error accepting connection on socket: %s", std::strerror(err));
        return false;
    }
    return true;
}

bool BtSocket::close() {
    if (!isValid())
        return true;
    int r = BtSocketClose(_fd);
    int err = errno;
    // Given up whatever the close returned: on Linux the number is normally free again even after
    // an error, and closing it twice could hit a descriptor opened meanwhile.
    _setFd(-1);
    if (r < 0) {
        BtError("Error closing socket: %s", std::strerror(err));
        return false;
    }
    return true;
}

int BtSocket::release() {
    int fd = _fd;
    if (isValid())
        _setFd(-1);
    return fd;
}

void BtSocket::abort() {
    if (!isValid())
        return;
    BtSocketAbort(_fd);
    _setFd(-1);
}

bool BtSocket::shutdownWrite() {
    if (BtSocketShutdownWrite(_fd) < 0) {
        BtError("Error shutting down socket: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool BtSocket::setNonBlocking(bool on) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read and a single
    // bit is changed.
    int flags = ::fcntl(_fd, F_GETFL);
    if (flags < 0) {
        BtError("Error getting socket options: %s", std::strerror(errno));
        return false;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(_fd, F_SETFL, flags) < 0) {
        BtError("Error setting socket options: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool BtSocket::isNonBlocking() const {
    int flags = ::fcntl(_fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

void BtSocket::setNoDelay(bool on) {
    BtSocketSetNoDelay(_fd, on ? 1 : 0);
}

void BtSocket::setSendBufferSize(int bytes) {
    BtSocketSetSendBufferSize(_fd, bytes);
}

void BtSocket::setReceiveBufferSize(int bytes) {
    BtSocketSetReceiveBufferSize(_fd, bytes);
}

int BtSocket::localPort() const {
    return isValid() ? BtSocketLocalPort(_fd) : -1;
}

bool BtSocket::ready() const {
    return isValid() && BtSocketReady(_fd) > 0;
}

const int BtSocket::kNothingReadable;
// Defined here so that the header need not include the system header that provides SOMAXCONN.
const int BtSocket::kSystemBacklog = SOMAXCONN;

bool BtSocket::waitReady(int timeoutMs) const {
    return isValid() && BtSocketWaitReadableMs(_fd, timeoutMs) > 0;
}

int BtSocket::receive(unsigned char* buffer, unsigned n) {
    // The process-wide limit is scaled by 1000 to milliseconds: 5 becomes 5000, while 0 or less
    // means no limit.
    int limit = BtSocketGetReadTimeout() > 0 ? BtSocketGetReadTimeout() * 1000 : -1;
    return receive(buffer, n, limit);
}

int BtSocket::receive(unsigned char* buffer, unsigned n, int timeoutMs) {
    std::memset(buffer, 0, n);
    int r = BtSocketReadWithin(_fd, buffer, static_cast<int>(n), timeoutMs);
    if (r == -1)
        BtError("Error receiving data on socket: %s", std::strerror(errno));
    if (r != static_cast<int>(n))
        std::fprintf(stderr, "BtSocketRead returned %d instead of %u\n", r, n);
    return r;
}

int BtSocket::receiveIfReady(unsigned char* buffer, unsigned n, int timeoutMs) {
    if (!isValid())
        return kNothingReadable;
    std::memset(buffer, 0, n);
    int r = BtSocketReadWithinIfReady(_fd, buffer, static_cast<int>(n), timeoutMs);
    // Returned before the message and the print, so polling an idle socket stays silent; the
    // buffer has been zeroed by then all the same.
    if (r == -2)
        return kNothingReadable;
    if (r == -1)
        BtError("Error receiving data on socket: %s", std::strerror(errno));
    if (r != static_cast<int>(n))
        std::fprintf(stderr, "BtSocketRead returned %d instead of %u\n", r, n);
    return r;
}

void BtSocket::adopt(int fd) {
    if (isValid())
        close();
    _setFd(fd);
}

int BtSocket::receiveAvailable(unsigned char* buffer, unsigned n) {
    if (!isValid())
        return kNothingReadable;
    for (;;) {
        // MSG_DONTWAIT makes this one call non-blocking whatever the socket's own mode. An
        // interruption by a signal is retried and not reported as nothing readable.
        ssize_t r = ::recv(_fd, buffer, n, MSG_DONTWAIT);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kNothingReadable;
        BtError("Error receiving data on socket: %s", std::strerror(errno));
        return -1;
    }
}

int BtSocket::sendWithoutBlocking(const unsigned char* data, unsigned n) {
    int r = BtSocketWrite(_fd, data, static_cast<int>(n));
    if (r == -1)
        BtError("Error sending data on socket: %s", std::strerror(errno));
    return r;
}

// Writes what the system takes, then waits without limit for room while bytes remain: 10000 bytes
// may go as 6000, a wait and 4000. A result of -1 does not tell how many bytes were already taken,
// so the caller cannot resume the stream from it. With n at 0 the socket is not touched.
int BtSocket::send(const unsigned char* data, unsigned n) {
    unsigned done = 0;
    while (done < n) {
        int r = BtSocketWrite(_fd, data + done, static_cast<int>(n - done));
        if (r < 0) {
            BtError("Error sending data on socket: %s", std::strerror(errno));
            return -1;
        }
        done += static_cast<unsigned>(r);
        if (done < n && BtSocketWaitWritable(_fd, -1) < 0) {
            BtError("Error sending data on socket: %s", std::strerror(errno));
            return -1;
        }
    }
    return static_cast<int>(n);
}
