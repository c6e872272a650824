// One KVRN connection: the socket, the header, packet framing and sending.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/btexcept.h"
#include "net/btsocket_c.h"
#include "protocol/kvrn.h"

// Carries a byte stream between two peers: a four-byte greeting, then packets made of a two-byte
// big-endian size and a body whose first byte tells its kind. A socket comes from connectTo, from
// beginConnect polled with checkConnect, or from acceptFrom, and all three end in the same
// non-blocking setup. Outgoing bytes pass through one writer that keeps what the socket will not
// take yet, and the read calls push that queue along before they look for input. Errors travel
// through the global theExceptObj, and a failed packet send closes the connection.
const char KVRNConnection::header_chars[4] = {'k', 'v', 'r', 'n'};
const int KVRNConnection::kDefaultPort;
const size_t KVRNConnection::kMaxBody;
const size_t KVRNConnection::kJointRecordOverhead;
const size_t KVRNConnection::kMaxJoints;
const int KVRNConnection::kMaxChannels;
const size_t KVRNConnection::kMaxTransforms;
const int KVRNConnection::kDefaultReadTimeoutMs;
const int KVRNConnection::kDefaultConnectTimeoutMs;
const int KVRNConnection::kCloseFlushMs;

namespace {

// Deadlines are built on the steady clock, so a change of the system time neither stretches nor
// cuts a timeout.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

KVRNConnection::ErrorHandler::~ErrorHandler() {}

// The writer holds the address of the _socket member, so the same writer serves each later
// connection made through this object.
KVRNConnection::KVRNConnection() : _writer(&_socket) {}

KVRNConnection::~KVRNConnection() {
    close();
}

void KVRNConnection::close() {
    _connecting = false;
    if (_socket.isValid())
        _socket.close();
    // Bytes left in the writer would otherwise go out to the next peer, ahead of its header.
    _writer.discardBufferedData();
}

// Sends what is queued for at most budgetMs, then closes whether or not everything left. A zero or
// negative budget still gets one send attempt, but no waiting.
void KVRNConnection::closeAfterSending(int budgetMs) {
    const long long deadline = nowMs() + (budgetMs > 0 ? budgetMs : 0);
    // Remembered so that only an exception raised by this flush is dropped below; one that was
    // already pending stays for the caller.
    const BtExcept* before = theExceptObj.exception();
    // An attempt still under way has nobody to send to yet.
    while (!_connecting && _socket.isValid() && !_writer.bufferIsEmpty()) {
        if (_writer.sendBufferedData() < 0)
            break;
        if (_writer.bufferIsEmpty())
            break;
        long long left = deadline - nowMs();
        if (left <= 0 || BtSocketWaitWritable(_socket.fd(), static_cast<int>(left)) <= 0)
            break;
    }
    // The peer that would not take the bytes is being left anyway.
    if (theExceptObj.errorOccurred() && theExceptObj.exception() != before)
        theExceptObj.clear();
    close();
}

// Blocks until the connection is made or the connect timeout runs out. On failure the socket is
// closed and the exception stays pending, so the caller can read the reason.
bool KVRNConnection::connectTo(const char* host) {
    // Whatever was queued belonged to an earlier socket.
    close();
    _socket.create();
    if (!theExceptObj.errorOccurred())
        _socket.connectToAddress(host, kDefaultPort, _connect_timeout_ms);
    if (theExceptObj.errorOccurred()) {
        if (_socket.isValid())
            _socket.close();
        return false;
    }
    _configureSocket();
    return true;
}

// Starts an attempt without waiting for it; checkConnect must then be called until it stops
// returning kConnectInProgress. A bad address gets its own result, so the caller can tell it from
// a failed attempt.
int KVRNConnection::beginConnect(const char* host) {
    close();
    _socket.create();
    if (theExceptObj.errorOccurred()) {
        if (_socket.isValid())
            _socket.close();
        return kConnectFailed;
    }
    BtSocket::ConnectStart start = _socket.startConnect(host, kDefaultPort);
    if (start != BtSocket::kConnectStarted) {
        _socket.close();
        return start == BtSocket::kConnectBadAddress ? kConnectBadAddress : kConnectFailed;
    }
    std::string name;
    int port = kDefaultPort;
    BtParseHostPort(host, kDefaultPort, &name, &port);
    // Kept because the timeout message in checkConnect is written long after host has gone out of
    // reach.
    _connect_target = name + " on port " + std::to_string(port);
    _connecting = true;
    _connect_deadline_ms = nowMs() + _connect_timeout_ms;
    return kConnectInProgress;
}

// Polls the attempt begun by beginConnect. The final result is given once: after it _connecting is
// false, and a further call returns kConnectFailed even if the connection was made.
int KVRNConnection::checkConnect() {
    if (!_connecting)
        return kConnectFailed;
    int progress = _socket.connectProgress();
    // Progress is asked before the clock, so a connection that completed just before a late poll
    // still counts as made.
    if (progress == 0 && nowMs() >= _connect_deadline_ms) {
        BtError("Error connecting to %s: %s", _connect_target.c_str(), std::strerror(ETIMEDOUT));
        progress = -1;
    }
    if (progress == 0)
        return kConnectInProgress;
    _connecting = false;
    if (progress < 0) {
        _socket.close();
        return kConnectFailed;
    }
    _configureSocket();
    return kConnectMade;
}

bool KVRNConnection::acceptFrom(BtSocket& listening) {
    close();
    listening.accept(_socket);
    if (theExceptObj.errorOccurred())
        return false;
    _configureSocket();
    return true;
}

// Non-blocking mode lets a send return at once and leave the rest in the writer instead of
// stalling on a slow peer. Without the no-delay option the system could hold small packets back to
// merge them.
void KVRNConnection::_configureSocket() {
    _socket.setNonBlocking(true);
    _socket.setNoDelay(true);
}

// ---- reading ----

int KVRNConnection::_readFromSocket(unsigned char* data, unsigned n) {
    // Queued bytes go first, since the peer may need them before it can answer with the data
    // awaited here.
    sendBufferedData();
    // Only the rest of the deadline is granted, so a size field and its body share one timeout:
    // with 5000 ms in all and 2000 already used, the body gets 3000. A deadline that has passed
    // gives 0, not a negative wait.
    long long left = _deadline_ms - nowMs();
    return _socket.receive(data, n, left > 0 ? static_cast<int>(left) : 0);
}

void KVRNConnection::_waitReadable() {
    sendBufferedData();
    _socket.waitReady(-1);
}

void KVRNConnection::_startDeadline() {
    _deadline_ms = nowMs() + _read_timeout_ms;
}

// Starts each header or packet read. It returns kNothingReadable only when wait is false;
// otherwise it returns the count from the socket, which can be less than n.
int KVRNConnection::_beginRead(unsigned char* data, unsigned n, bool wait) {
    if (wait) {
        _waitReadable();
    } else {
        sendBufferedData();
        if (writeBufferIsEmpty()) {
            // Frames arrive many times a second: asking for the bytes answers
            // "is anything there?" too, one system call instead of a poll and a
            // read.
            _startDeadline();
            return _socket.receiveIfReady(data, n, _read_timeout_ms);
        }
        // Bytes still queued get another chance to leave between the test and
        // the read.
        if (!_socket.ready())
            return BtSocket::kNothingReadable;
    }
    // Started after the wait, so the time a peer stays idle between packets does not count against
    // the read timeout.
    _startDeadline();
    return _readFromSocket(data, n);
}

bool KVRNConnection::_gotAll(int got, int wanted) {
    if (got != wanted) {
        fprintf(stderr, "Read %d bytes from socket instead of %d\n", got, wanted);
        return false;
    }
    return true;
}

bool KVRNConnection::_read(BtBinaryBuffer& into) {
    int wanted = static_cast<int>(into.size());
    return _gotAll(_readFromSocket(into.begin(), static_cast<unsigned>(wanted)), wanted);
}

// Tells apart no data yet, a failed read and wrong bytes. A stream that ends early without an
// exception, say after two bytes, counts as an invalid header. Exceptions are cleared here, so the
// result code is all the caller gets.
int KVRNConnection::checkForHeader(bool wait) {
    unsigned char bytes[4];
    int got = _beginRead(bytes, 4, wait);
    if (got == BtSocket::kNothingReadable)
        return kNoHeaderYet;
    if (theExceptObj.errorOccurred()) {
        theExceptObj.clear();
        return kHeaderReadError;
    }
    return got == 4 && memcmp(bytes, header_chars, 4) == 0 ? kHeaderValid : kHeaderInvalid;
}

// Reads one whole packet or reports why not. Once the size field has begun to arrive, the call
// stays until the body is complete or the deadline ends it. A short read, by end of stream or by
// error, gives kPacketEOF with the exception cleared.
int KVRNConnection::checkForPacket(BtBinaryBuffer* packet, bool wait) {
    unsigned char field[2];
    int got = _beginRead(field, 2, wait);
    if (got == BtSocket::kNothingReadable)
        return kNoPacketYet;
    if (!_gotAll(got, 2)) {
        theExceptObj.clear();
        fputs("Got EOF reading packet size\n", stderr);
        return kPacketEOF;
    }
    // High byte first: the bytes 1 and 44 give 1 * 256 + 44 = 300. Two bytes cannot exceed 65535,
    // which bounds the allocation below.
    int size = (field[0] << 8) | field[1];
    if (size == 0)
        return kPacketInvalid;
    packet->allocate(static_cast<size_t>(size));
    if (!_read(*packet)) {
        fputs("Got an error reading packet.\n", stderr);
        theExceptObj.clear();
        return kPacketEOF;
    }
    return kPacketRead;
}

// ---- sending ----

int KVRNConnection::_writeToSocket(const void* data, size_t n) {
    // A limit of 0 means none. With an empty queue the test is skipped, so a single write larger
    // than the limit is still accepted.
    if (_queue_limit > 0 && !_writer.bufferIsEmpty()) {
        // The queue may have drained since the last send; only what still
        // waits counts against the limit.
        if (_writer.sendBufferedData() < 0)
            return -1;
        // Reaching the limit exactly is allowed: with a limit of 1000 and 900 bytes waiting, 100
        // more pass and 200 are refused.
        if (_writer.bufferedSize() + n > _queue_limit) {
            BtError(
                "Peer does not read: %zu bytes wait for it and %zu more would pass the "
                "limit of %zu",
                _writer.bufferedSize(), n, _queue_limit);
            return -1;
        }
    }
    int r = _writer.write(data, n);
    // Counts bytes the writer accepted, which includes those still waiting in its queue.
    if (r >= 0)
        _bytes_written += n;
    return r;
}

int KVRNConnection::sendBufferedData() {
    return _writer.sendBufferedData();
}

bool KVRNConnection::writeBufferIsEmpty() const {
    return _writer.bufferIsEmpty();
}

size_t KVRNConnection::queuedBytes() const {
    return _writer.bufferedSize();
}

// The greeting has no size field, so it bypasses _sendPacket. A failure here leaves the connection
// open and the exception pending.
bool KVRNConnection::sendHeader() {
    _writeToSocket(header_chars, 4);
    return !theExceptObj.errorOccurred();
}

// Bodies up to this size are copied behind their size field and written once.
static const size_t kOneWriteBody = 8192;

// Frames and sends one body; the packet senders below all end here. True means the writer took the
// packet, not that the peer has received it.
bool KVRNConnection::_sendPacket(const BtBinaryBuffer& body) {
    if (body.size() > kMaxBody) {
        // A longer body cannot be framed: its size field would wrap and the
        // peer would lose its place in the stream.
        BtError("Packet of %zu bytes is too large to send (at most %zu)", body.size(), kMaxBody);
        _packetSendError();
        return false;
    }
    // High byte first, matching checkForPacket: a body of 258 bytes is announced as 1, 2.
    unsigned char field[2] = {static_cast<unsigned char>(body.size() >> 8),
                              static_cast<unsigned char>(body.size())};
    if (body.size() <= kOneWriteBody) {
        // Frames go out many times a second: one system call per packet, not two.
        _packet_bytes.resize(2 + body.size());
        memcpy(_packet_bytes.data(), field, 2);
        if (body.size() > 0)
            memcpy(_packet_bytes.data() + 2, body.begin(), body.size());
        _writeToSocket(_packet_bytes.data(), _packet_bytes.size());
        if (theExceptObj.errorOccurred()) {
            _packetSendError();
            return false;
        }
        return true;
    }
    // A large body goes out from its own buffer, which saves the copy. If the second write fails,
    // the peer may already hold a size without its body, so the connection cannot go on and is
    // closed.
    _writeToSocket(field, 2);
    if (theExceptObj.errorOccurred()) {
        _packetSendError();
        return false;
    }
    _writeToSocket(body.begin(), body.size());
    if (theExceptObj.errorOccurred()) {
        _packetSendError();
        return false;
    }
    return true;
}

// Reports a failed send and closes. The message is copied out before the exception is cleared, and
// the handler runs while the connection is still open. With no handler set, the exception stays
// pending for the caller.
void KVRNConnection::_packetSendError() {
    fputs("packet send error\n", stderr);
    if (_error_handler) {
        std::string message;
        if (theExceptObj.exception())
            message = theExceptObj.exception()->message().toStdString();
        _error_handler->sendErrorOccurred(message);
        theExceptObj.clear();
    }
    close();
}

// Turns a problem text into a failed send; an empty text means there is none. True means refused,
// and by then the connection is closed, so callers must return at once.
bool KVRNConnection::_refuse(const std::string& problem) {
    if (problem.empty())
        return false;
    BtError("%s", problem.c_str());
    _packetSendError();
    return true;
}

bool KVRNConnection::_sendSimplePacket(char code) {
    BtBinaryBuffer body(1);
    body.begin()[0] = static_cast<unsigned char>(code);
    return _sendPacket(body);
}

bool KVRNConnection::sendAnimationData(const AnimationData& data) {
    // What the wire cannot carry is refused before any part of it goes out.
    if (_refuse(descriptionProblem(data)))
        return false;
    // Counts the joints already packed; the put functions advance it. With 300 joints, a first
    // packet that takes 120 and a second that takes 100 leave 80 for a third.
    size_t sent = 0;
    {
        BtBinaryBuffer body;
        putAnimationData(&body, data, &sent);
        if (!_sendPacket(body))
            return false;
    }
    while (sent < data.joints.size())
        if (!_sendAdditionalJoints(data, &sent))
            return false;
    return true;
}

bool KVRNConnection::_sendAdditionalJoints(const AnimationData& data, size_t* jointsSent) {
    BtBinaryBuffer body;
    size_t before = *jointsSent;
    putAdditionalJoints(&body, data, jointsSent);
    // A joint too big for even an empty packet would leave the count unchanged, and the loop in
    // sendAnimationData would never end.
    if (*jointsSent == before && before < data.joints.size()) {
        BtError("Joint \"%.200s\" does not fit into a packet", data.joints[before].name.c_str());
        _packetSendError();
        return false;
    }
    return _sendPacket(body);
}

bool KVRNConnection::sendFramePacket(int frameId, const std::vector<float>& values,
                                     const Timecode& timecode) {
    // The body buffer is a member handed to putFrame for each frame, rather than a new local one.
    putFrame(&_frame_body, frameId, values, timecode);
    return _sendPacket(_frame_body);
}

bool KVRNConnection::sendFrameAckPacket(int frameId) {
    // One byte for the code and four for the frame id.
    BtBinaryBuffer body(5);
    unsigned char* p = body.begin();
    BtBinaryBuffer::putU8(&p, 'F');
    BtBinaryBuffer::putI32(&p, frameId);
    return _sendPacket(body);
}

bool KVRNConnection::sendMarkPacket(MarkType type, int frameId, const char* name) {
    if (type != KVRNClass::MarkStart && type != KVRNClass::MarkEnd) {
        BtError("Invalid mark type %d", static_cast<int>(type));
        _packetSendError();
        return false;
    }
    // A null name is sent as an empty string, which makes the body 7 bytes; "walk" makes it 11.
    std::string text = name ? name : "";
    BtBinaryBuffer body(1 + 1 + 4 + text.size() + 1);  // a C string holds no zero byte
    unsigned char* p = body.begin();
    BtBinaryBuffer::putU8(&p, 'm');
    BtBinaryBuffer::putU8(&p, type == KVRNClass::MarkStart ? 's' : 'e');
    BtBinaryBuffer::putI32(&p, frameId);
    BtBinaryBuffer::putString(&p, text);
    return _sendPacket(body);
}

bool KVRNConnection::sendJointPropertyPacket(const std::string& joint, const std::string& property,
                                             const std::string& value) {
    // Evaluation stops at the first problem, so just one error is reported and the connection is
    // closed once.
    if (_refuse(stringProblem("joint name", joint)) ||
        _refuse(stringProblem("property name", property)) ||
        _refuse(stringProblem("property value", value)))
        return false;
    // Each string takes one byte beyond its length: "arm", "color" and "red" need 1 + 4 + 6 + 4 =
    // 15. The size must match what the put calls write, as the whole buffer is sent.
    BtBinaryBuffer body(1 + joint.size() + 1 + property.size() + 1 + value.size() + 1);
    unsigned char* p = body.begin();
    BtBinaryBuffer::putU8(&p, 'p');
    BtBinaryBuffer::putString(&p, joint);
    BtBinaryBuffer::putString(&p, property);
    BtBinaryBuffer::putString(&p, value);
    return _sendPacket(body);
}

bool KVRNConnection::sendJointAttachPacket(const std::string& joint, const std::string& model) {
    if (_refuse(stringProblem("joint name", joint)) || _refuse(stringProblem("model name", model)))
        return false;
    BtBinaryBuffer body(1 + joint.size() + 1 + model.size() + 1);
    unsigned char* p = body.begin();
    BtBinaryBuffer::putU8(&p, 'j');
    BtBinaryBuffer::putString(&p, joint);
    BtBinaryBuffer::putString(&p, model);
    return _sendPacket(body);
}

bool KVRNConnection::sendSavePacket(const std::string& name) {
    if (_refuse(stringProblem("save name", name)))
        return false;
    BtBinaryBuffer body(1 + name.size() + 1);
    unsigned char* p = body.begin();
    // A mark packet also uses 's', but as its second byte after 'm', so the two cannot be
    // confused.
    BtBinaryBuffer::putU8(&p, 's');
    BtBinaryBuffer::putString(&p, name);
    return _sendPacket(body);
}
