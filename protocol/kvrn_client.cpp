// The client end of the KVRN protocol: the header step, the dispatch of every
// received packet into one event, and the requests.
#include <cstdio>

#include "base/btexcept.h"
#include "protocol/kvrn.h"

namespace {

// Copies the text of the exception now recorded in theExceptObj, or gives an empty string when
// none is. The record stays as it is; the callers clear it themselves.
std::string recordedMessage() {
    return theExceptObj.exception() != nullptr ? theExceptObj.exception()->message().toStdString()
                                               : std::string();
}

}  // namespace

KVRNClient::KVRNClient()
    : _header_received(false),
      _on_line(false),
      _streaming(false),
      _retrieving(false),
      _channel_count(0),
      _expected_joints(0) {}

KVRNClient::~KVRNClient() {
    // Closes the connection without disconnect(), so no _connectionClosed is raised: the derived
    // part is already destroyed here and its override could not be reached.
    _connection.closeAfterSending();
}

bool KVRNClient::connect(const char* host) {
    // A header from the new server must not be read as a packet, and the old
    // server's notices say nothing about the new one.
    _connection.close();
    // A refusal kept by an earlier beginConnect would otherwise be reported by the next poll as a
    // failure of this attempt.
    _failed_attempt.clear();
    _header_received = false;
    _on_line = false;
    _streaming = false;
    _retrieving = false;
    if (!_connection.connectTo(host)) {
        // The text is copied before the record is cleared, and the record is cleared before the
        // override runs, so that _error finds no stale error if it starts something new.
        std::string message = recordedMessage();
        theExceptObj.clear();
        _error(message.c_str());
        return false;
    }
    // True means that the socket is connected. The header is still to come, and
    // _connectionEstablished waits for the poll that reads it.
    return true;
}

bool KVRNClient::beginConnect(const char* host) {
    _connection.close();
    _failed_attempt.clear();
    _header_received = false;
    _on_line = false;
    _streaming = false;
    _retrieving = false;
    // Three outcomes: under way (true), a malformed address (reported here, false), or refused at
    // once (true, with the message kept for the next poll).
    int started = _connection.beginConnect(host);
    if (started == KVRNConnection::kConnectInProgress) {
        return true;
    }
    std::string message = recordedMessage();
    theExceptObj.clear();
    if (started == KVRNConnection::kConnectBadAddress) {
        _error(message.c_str());
        return false;
    }
    // Refused at once: told the same way as one refused a moment later, so
    // that the owner has one path for both.
    _failed_attempt = message.empty() ? "Connection attempt failed" : message;
    return true;
}

void KVRNClient::disconnect() {
    // The last requests and marks (the end of a take) still go out, bounded.
    _connection.closeAfterSending();
    _failed_attempt.clear();
    _header_received = false;
    _on_line = false;
    _streaming = false;
    _retrieving = false;
    // Raised last, when all flags are down, and on every call, even if just an attempt was under
    // way. _channel_count keeps its value.
    _connectionClosed();
}

// Failures close the socket first, then raise _error and _connectFailed, but not
// _connectionClosed, because nothing had been established. Any other result changes nothing and
// the next poll asks again.
void KVRNClient::_checkForHeader(bool wait) {
    switch (_connection.checkForHeader(wait)) {
        case KVRNConnection::kHeaderValid:
            // Set before the event: an override that disconnects lowers the flag, and it must stay
            // down afterwards.
            _header_received = true;
            _connectionEstablished();
            break;
        case KVRNConnection::kHeaderInvalid:
            _connection.close();
            _error("Invalid header from server.");
            _connectFailed();
            break;
        case KVRNConnection::kHeaderReadError:
            _connection.close();
            _error("Read error from server while reading header.");
            _connectFailed();
            break;
        default:
            break;
    }
}

// True means that the attempt failed and was reported. False covers no attempt, one still under
// way and one that has just succeeded; the caller tells them apart with isConnecting().
bool KVRNClient::_checkConnecting() {
    // A non-empty text is itself the flag, which is why beginConnect stores a stock text when no
    // message was recorded.
    if (!_failed_attempt.empty()) {
        std::string message;
        // Emptied before the overrides run, so the failure is told once and an override may call
        // beginConnect, which can store a new refusal here.
        message.swap(_failed_attempt);
        _error(message.c_str());
        _connectFailed();
        return true;
    }
    if (!_connection.isConnecting()) {
        return false;
    }
    if (_connection.checkConnect() == KVRNConnection::kConnectFailed) {
        std::string message = recordedMessage();
        theExceptObj.clear();
        _error(message.c_str());
        _connectFailed();
        return true;
    }
    return false;
}

// Goes through the stages in order: the attempt, the header, then at most one packet. True also
// covers packets that raise no event, such as unknown codes, so a caller can loop until false.
bool KVRNClient::checkForEvent(bool wait) {
    if (_checkConnecting()) {
        return true;
    }
    if (_connection.isConnecting()) {
        // Still under way; a waiting caller waits for the connection or its
        // time-out, then for the header.
        if (!wait) {
            return false;
        }
        while (_connection.isConnecting()) {
            _connection.socket().waitReady(10);
            if (_checkConnecting()) {
                return true;
            }
        }
    }
    if (!_header_received) {
        _checkForHeader(wait);
        // An invalid header gives false too, although _error and _connectFailed were called.
        return _header_received;
    }
    if (!_connection.isOpen()) {
        // A jointAttached or ackFrame whose send failed closed the socket but
        // left the client connected: nothing can arrive any more.
        fputs("Disconnecting client because the send failed\n", stderr);
        disconnect();
        return true;
    }
    BtBinaryBuffer packet;
    // Remembered so that an exception recorded earlier by other code is not taken for a failed
    // send; only a different object counts.
    const BtExcept* before = theExceptObj.exception();
    int result = _connection.checkForPacket(&packet, wait);
    if (theExceptObj.errorOccurred() && theExceptObj.exception() != before) {
        // Reads clear their own errors; one left now comes from sending the
        // queued bytes before the read, so the connection is broken.
        _sendFail();
        return true;
    }
    switch (result) {
        case KVRNConnection::kNoPacketYet:
            return false;
        case KVRNConnection::kPacketInvalid:
            _error("Invalid packet received from server.");
            return true;
        // A packet that stalls beyond the read time-out ends here as well, since the rest of it
        // cannot be awaited without limit.
        case KVRNConnection::kPacketEOF:
            fputs("Disconnecting client because the socket got EOF\n", stderr);
            disconnect();
            return true;
        case KVRNConnection::kPacketRead:
            _handlePacket(packet);
            return true;
        default:
            return false;
    }
}

// The first byte is the code and the cursor starts behind it. Bad 'a' and 'A' packets go to
// _error, bad 'j' and 'p' packets to stderr, and bad 'f' and 'm' packets are dropped; the
// connection stays up in each case.
void KVRNClient::_handlePacket(const BtBinaryBuffer& packet) {
    if (packet.empty()) {
        return;
    }
    const unsigned char* cursor = packet.begin() + 1;
    switch (packet.begin()[0]) {
        case 'a': {
            size_t total = 0;
            if (KVRNConnection::getAnimationData(packet, &cursor, &_pending_animation_data,
                                                 &total)) {
                // The total covers this packet and the 'A' packets to follow. With 300 announced
                // and fewer held here, the description waits; if all are here, it is announced at
                // once.
                _expected_joints = total;
                _checkAnimationComplete();
            } else {
                _error("Invalid animation data packet.");
            }
            break;
        }
        case 'A':
            if (KVRNConnection::getAdditionalJoints(packet, &cursor, &_pending_animation_data)) {
                if (_expected_joints == 0) {
                    // Nothing is being assembled: even an empty 'A' must not
                    // announce an empty description over the current one.
                    _pending_animation_data = AnimationData();
                } else {
                    _checkAnimationComplete();
                }
            } else {
                _error("Invalid additional joints packet.");
            }
            break;
        case '1':
            // The event is raised without comparing with the old state, so two '1' packets give
            // two events.
            _on_line = true;
            _onLineChanged();
            break;
        case '0':
            _on_line = false;
            _onLineChanged();
            break;
        case 'b':
            // Streaming and retrieving exclude each other: the mode still open is ended, with its
            // own event, before the new one begins.
            if (_retrieving) {
                fputs("Begin streaming received while retrieving.\n", stderr);
                _retrieving = false;
                _retrievingChanged();
            }
            _streaming = true;
            _streamingChanged();
            break;
        case 'r':
            if (_streaming) {
                fputs("Begin retrieving received while streaming.\n", stderr);
                _streaming = false;
                _streamingChanged();
            }
            _retrieving = true;
            _retrievingChanged();
            break;
        case 'e':
            if (_streaming) {
                _streaming = false;
                _streamingChanged();
            } else if (_retrieving) {
                _retrieving = false;
                _retrievingChanged();
            }
            break;
        case 'f': {
            int frameId = 0;
            Timecode timecode;
            // The values are counted by the last announced description, so a frame between the
            // parts of a split one still fits the old layout. The override gets a reference to a
            // reused member and must copy what it keeps.
            if (KVRNConnection::getFrame(packet, &cursor, &frameId, &_frame_values, _channel_count,
                                         &timecode)) {
                _frameReceived(frameId, _frame_values, timecode);
            }
            break;
        }
        case 'm': {
            MarkData mark;
            if (KVRNConnection::getMarkData(packet, &cursor, &mark)) {
                _markReceived(mark);
            }
            break;
        }
        case 'j': {
            std::string joint;
            std::string model;
            if (KVRNConnection::getJointAttachData(packet, &cursor, &joint, &model)) {
                _attachJoint(joint, model);
            } else {
                fputs("Invalid joint attach packet\n", stderr);
            }
            break;
        }
        case 'p': {
            JointPropertyValue value;
            if (KVRNConnection::getJointPropertyValueData(packet, &cursor, &value)) {
                _setJointPropertyValue(value);
            } else {
                fputs("Invalid joint property packet\n", stderr);
            }
            break;
        }
        default:
            break;
    }
}

// Fewer joints than expected means waiting for another 'A'. More, say three pending for two
// announced, drops the whole assembly without an error.
void KVRNClient::_checkAnimationComplete() {
    uint64_t pending = _pending_animation_data.joints.size();
    if (pending == _expected_joints) {
        // Set before the event, so that the override already sees the new count. The pending data
        // is reset after it, because the override holds a reference to that data.
        _channel_count = _pending_animation_data.channel_count;
        _animationChanged(_pending_animation_data);
        _pending_animation_data = AnimationData();
        _expected_joints = 0;
    } else if (pending > _expected_joints) {
        _pending_animation_data = AnimationData();
        _expected_joints = 0;
    }
}

// The owner hears _error first, while the flags still stand, and _connectionClosed last. The
// record is cleared in between, before disconnect() uses the connection again.
void KVRNClient::_sendFail() {
    std::string message = recordedMessage();
    _error(message.c_str());
    theExceptObj.clear();
    fputs("Disconnecting client because the send failed\n", stderr);
    disconnect();
}

// A false result has already been reported and has disconnected the client, so callers just pass
// it on.
bool KVRNClient::_checkSend(bool sent) {
    if (!sent) {
        _sendFail();
    }
    return sent;
}

// The requests leave the flags alone; _streaming changes when the server's own 'b' or 'e' arrives.
bool KVRNClient::beginStreaming() {
    return _checkSend(_connection.sendBeginStreamingPacket());
}
bool KVRNClient::endStreaming() {
    return _checkSend(_connection.sendEndStreamingPacket());
}
bool KVRNClient::beginRetrieving() {
    return _checkSend(_connection.sendBeginRetrievePacket());
}
bool KVRNClient::endRetrieving() {
    // The same packet ends either mode, just as a received 'e' ends whichever is open.
    return _checkSend(_connection.sendEndStreamingPacket());
}
bool KVRNClient::goOnLine() {
    return _checkSend(_connection.sendOnLinePacket());
}
bool KVRNClient::goOffLine() {
    return _checkSend(_connection.sendOffLinePacket());
}
bool KVRNClient::flush() {
    return _checkSend(_connection.sendFlushPacket());
}

bool KVRNClient::save(const char* name) {
    return _checkSend(_connection.sendSavePacket(name != nullptr ? name : ""));
}

bool KVRNClient::sendMark(MarkType type, int frameId, const char* name) {
    if (type != MarkStart && type != MarkEnd) {
        // Not a failed send: the connection stays up.
        return false;
    }
    return _checkSend(_connection.sendMarkPacket(type, frameId, name != nullptr ? name : ""));
}

// Does not use _checkSend: a failed send raises no event here, and the next checkForEvent finds
// the closed socket and disconnects.
bool KVRNClient::jointAttached(const std::string& joint, const std::string& model) {
    std::string problem = KVRNConnection::stringProblem("joint name", joint);
    if (problem.empty()) {
        problem = KVRNConnection::stringProblem("model name", model);
    }
    if (!problem.empty()) {
        // Refused, not failed: nothing was sent and the connection stays.
        _error(("attachment not sent: " + problem).c_str());
        return false;
    }
    bool sent = _connection.sendJointAttachPacket(joint, model);
    if (!sent) {
        // Left recorded, the error would fail every later send and connect.
        theExceptObj.clear();
    }
    return sent;
}

// Fails as quietly as jointAttached and leaves the disconnecting to the next poll.
bool KVRNClient::ackFrame(int frameId) {
    bool sent = _connection.sendFrameAckPacket(frameId);
    if (!sent) {
        theExceptObj.clear();
    }
    return sent;
}
