// The server end of the KVRN protocol: accepting and greeting clients, the
// per-client request handling, frame fan-out and the broadcasts.
//
// Events may call back into the server and drop clients (their own or
// others), so every walk over the clients works on a copy of the list and
// skips records that are gone, and every handler re-checks its client after
// calling an operation.
#include <algorithm>
#include <cstdio>

#include "base/btexcept.h"
#include "net/btsocket_c.h"
#include "protocol/kvrn.h"

namespace {

std::string recordedMessage() {
    return theExceptObj.exception() != nullptr ? theExceptObj.exception()->message().toStdString()
                                               : std::string();
}

}  // namespace

void KVRNServer::ClientData::sendErrorOccurred(const std::string& message) {
    server->_sendErrorOccurred(this, message);
}

KVRNServer::KVRNServer()
    : _on_line(false), _retrieving_client(nullptr), _retrieving(false), _last_frame_acked(0) {}

// Marks a public operation as running. Records of clients dropped meanwhile
// are deleted only when the outermost operation returns: a client may be
// dropped by an operation that runs inside a call on its own connection (an
// _error raised while its send fails, for one).
class KVRNServer::Operation {
  public:
    explicit Operation(KVRNServer* server) : _server(server) { ++_server->_operation_depth; }
    ~Operation() {
        if (--_server->_operation_depth == 0) {
            _server->_deleteDropped();
        }
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

  private:
    KVRNServer* _server;
};

void KVRNServer::_deleteDropped() {
    std::vector<ClientData*> dropped;
    dropped.swap(_dropped);
    for (ClientData* client : dropped) {
        delete client;
    }
}

KVRNServer::~KVRNServer() {
    _closeConnections();
    _deleteDropped();
}

void KVRNServer::_closeConnections() {
    while (!_clients.empty()) {
        ClientData* client = _clients.back();
        _clients.pop_back();
        client->connection.close();
        delete client;
    }
    _retrieving_client = nullptr;
    _retrieving = false;
}

// ---- listening and accepting ----

bool KVRNServer::setIsListening(bool on) {
    if (on == _listen_socket.isValid()) {
        return true;
    }
    if (on) {
        return _startListeningOnPort(KVRNConnection::kDefaultPort);
    }
    _stopListening();
    return true;
}

bool KVRNServer::_startListeningOnPort(int port, const char* localAddress) {
    _listen_socket.create();
    if (!theExceptObj.errorOccurred()) {
        if (localAddress != nullptr) {
            _listen_socket.bind(localAddress, port);
        } else {
            _listen_socket.bind(port);
        }
    }
    if (theExceptObj.errorOccurred()) {
        _listen_socket.close();
        std::string message = recordedMessage();
        theExceptObj.clear();
        _error(message.c_str());
        return false;
    }
    _listen_socket.listen();
    if (theExceptObj.errorOccurred()) {
        _listen_socket.close();
        std::string message = recordedMessage();
        theExceptObj.clear();
        _error(message.c_str());
        return false;
    }
    // A connection that is reset between the readiness test and the accept
    // must not leave the loop waiting in accept.
    const BtExcept* before = theExceptObj.exception();
    if (!_listen_socket.setNonBlocking(true) && theExceptObj.exception() != before) {
        theExceptObj.clear();
    }
    return true;
}

void KVRNServer::_stopListening() {
    _listen_socket.close();
}

int KVRNServer::listeningPort() const {
    return _listen_socket.isValid() ? _listen_socket.localPort() : -1;
}

void KVRNServer::_acceptClient() {
    bool hadClients = !_clients.empty();
    ClientData* client = new ClientData(this);
    client->connection.setReadTimeoutMs(_client_read_timeout_ms);
    if (!client->connection.acceptFrom(_listen_socket)) {
        BtCheckException();
        delete client;
        return;
    }
    bool greeted = client->connection.sendHeader() && _sendAnimationData(client) &&
                   (!_on_line || client->connection.sendOnLinePacket());
    if (!greeted) {
        client->connection.close();
        theExceptObj.clear();
        delete client;
        return;
    }
    _clients.push_back(client);
    client->connection.setErrorHandler(client);
    if (!hadClients) {
        _firstClientConnected();
    }
}

void KVRNServer::setClientReadTimeoutMs(int ms) {
    _client_read_timeout_ms = ms > 0 ? ms : 1;
    for (ClientData* client : _clients) {
        client->connection.setReadTimeoutMs(_client_read_timeout_ms);
    }
}

// ---- the loop ----

std::vector<int> KVRNServer::socketFDs() const {
    std::vector<int> fds;
    fds.reserve(_clients.size() + 1);
    if (_listen_socket.isValid()) {
        fds.push_back(_listen_socket.fd());
    }
    for (const ClientData* client : _clients) {
        if (client->connection.isOpen()) {
            fds.push_back(client->connection.socket().fd());
        }
    }
    return fds;
}

bool KVRNServer::checkForEvent(bool wait) {
    Operation operation(this);
    if (wait) {
        std::vector<int> fds = socketFDs();
        if (fds.empty()) {
            // Nothing could ever become readable.
            return false;
        }
        BtSocketsWaitReady(fds.data(), static_cast<int>(fds.size()), -1, 0);
    }
    if (_listen_socket.isValid() && _listen_socket.ready()) {
        _acceptClient();
        return true;
    }
    for (size_t i = 0; i < _clients.size(); ++i) {
        ClientData* client = _clients[i];
        BtBinaryBuffer packet;
        const BtExcept* before = theExceptObj.exception();
        int result = client->connection.checkForPacket(&packet, false);
        if (theExceptObj.exception() != before && _dropOnRecordedError(client)) {
            return true;
        }
        switch (result) {
            case KVRNConnection::kNoPacketYet:
                continue;
            case KVRNConnection::kPacketInvalid:
                fputs("Invalid packet received\n", stderr);
                _disconnect(client);
                return true;
            case KVRNConnection::kPacketEOF:
                _disconnect(client);
                return true;
            case KVRNConnection::kPacketRead:
                _handlePacket(packet, client);
                return true;
            default:
                continue;
        }
    }
    return false;
}

bool KVRNServer::_dropOnRecordedError(ClientData* client) {
    if (!theExceptObj.errorOccurred()) {
        return false;
    }
    // Sending the queued bytes failed: reading clears its own errors, and a
    // record left behind would fail the next send to a healthy client.
    std::string message = recordedMessage();
    theExceptObj.clear();
    _sendErrorOccurred(client, message);
    _disconnect(client);
    return true;
}

bool KVRNServer::_hasClient(const ClientData* client) const {
    return client != nullptr &&
           std::find(_clients.begin(), _clients.end(), client) != _clients.end();
}

void KVRNServer::_disconnect(ClientData* client) {
    auto it = std::find(_clients.begin(), _clients.end(), client);
    if (it == _clients.end()) {
        return;
    }
    client->connection.close();
    _clients.erase(it);
    if (client == _retrieving_client) {
        _retrieving_client = nullptr;
        _retrieving = false;
    }
    _dropped.push_back(client);
    if (_clients.empty()) {
        _lastClientDisconnected();
    }
    if (_operation_depth == 0) {
        _deleteDropped();
    }
}

bool KVRNServer::_dropIfClosed(ClientData* client) {
    if (client->connection.isOpen()) {
        return false;
    }
    _disconnect(client);
    return true;
}

void KVRNServer::_sendErrorOccurred(ClientData* /*client*/, const std::string& message) {
    _error(message.c_str());
}

// ---- a client's requests ----

void KVRNServer::_handlePacket(const BtBinaryBuffer& packet, ClientData* client) {
    if (packet.empty()) {
        return;
    }
    const unsigned char* cursor = packet.begin() + 1;
    switch (packet.begin()[0]) {
        case 'b':
            _handleBeginStreaming(client);
            break;
        case 'e':
            _handleEndStreaming(client);
            break;
        case 'r':
            if (isStreaming()) {
                fputs("Retrieve requested during streaming.\n", stderr);
                _stopStreaming();
                if (!_hasClient(client)) {
                    return;
                }
            }
            _retrieving_client = client;
            _startRetrieving();
            break;
        case 'F': {
            int32_t frameId = 0;
            if (BtBinaryBuffer::getI32(&cursor, packet.end(), &frameId)) {
                _last_frame_acked = frameId;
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
            if (!KVRNConnection::getJointAttachData(packet, &cursor, &joint, &model)) {
                break;
            }
            if (model.empty()) {
                client->joint_attachments.erase(joint);
            } else {
                client->joint_attachments[joint] = model;
            }
            _jointAttachmentsChanged();
            break;
        }
        case '1':
            _onLineRequested(true);
            break;
        case '0':
            _onLineRequested(false);
            break;
        case 's': {
            std::string name;
            if (packet.getString(&cursor, &name)) {
                _save(name);
            }
            break;
        }
        case 'R':
            _flush();
            break;
        default:
            break;
    }
}

void KVRNServer::_handleBeginStreaming(ClientData* client) {
    if (client == _retrieving_client) {
        fputs("Streaming requested during retrieving.\n", stderr);
        _stopRetrieving();
        if (!_hasClient(client)) {
            return;
        }
    }
    client->wants_streaming = true;
    if (!_on_line) {
        if (!client->connection.sendOffLinePacket()) {
            _disconnect(client);
        }
        return;
    }
    bool wasStreaming = isStreaming();
    if (client->connection.sendBeginStreamingPacket()) {
        client->streaming = true;
    } else {
        _disconnect(client);
    }
    if (!wasStreaming && isStreaming()) {
        _startStreaming();
    }
}

void KVRNServer::_handleEndStreaming(ClientData* client) {
    client->wants_streaming = false;
    if (!isStreaming() && !_retrieving) {
        fputs("Client requested end streaming when not streaming or retrieving.\n", stderr);
        if (!client->connection.sendEndStreamingPacket()) {
            _disconnect(client);
        }
        return;
    }
    if (_retrieving_client != nullptr) {
        _stopRetrieving();
        return;
    }
    bool wasStreaming = isStreaming();
    if (!client->connection.sendEndStreamingPacket()) {
        _disconnect(client);
        return;
    }
    client->streaming = false;
    if (wasStreaming && !isStreaming()) {
        _stopStreaming();
    }
}

// ---- state the concrete server switches ----

bool KVRNServer::isStreaming() const {
    IsStreamingVisitor visitor;
    _visitClients(visitor);
    return visitor.result;
}

void KVRNServer::setIsOnLine(bool on) {
    Operation operation(this);
    if (on == _on_line) {
        return;
    }
    _on_line = on;
    SetIsOnLineVisitor visitor(this, on);
    _visitClients(visitor);
}

void KVRNServer::setIsRetrieving(bool on) {
    Operation operation(this);
    if (on == _retrieving) {
        return;
    }
    if (_retrieving_client == nullptr) {
        // Nobody to tell; only the flag can follow.
        if (!on) {
            _retrieving = false;
        }
        return;
    }
    ClientData* client = _retrieving_client;
    bool sent = client->connection.isOpen() && (on ? client->connection.sendBeginRetrievePacket()
                                                   : client->connection.sendEndStreamingPacket());
    if (sent) {
        _retrieving = on;
        if (!on) {
            _retrieving_client = nullptr;
        }
        return;
    }
    _disconnect(client);
    _retrieving_client = nullptr;
    _retrieving = false;
}

// ---- sending ----

bool KVRNServer::sendFrame(int frameId, const std::vector<float>& values,
                           const Timecode& timecode) {
    Operation operation(this);
    std::vector<ClientData*> clients = _clients;
    for (ClientData* client : clients) {
        if (!_hasClient(client) || !client->streaming || _dropIfClosed(client)) {
            continue;
        }
        KVRNConnection& connection = client->connection;
        if (!connection.writeBufferIsEmpty()) {
            const BtExcept* before = theExceptObj.exception();
            connection.sendBufferedData();
            if (theExceptObj.exception() != before && _dropOnRecordedError(client)) {
                continue;
            }
        }
        if (connection.writeBufferIsEmpty()) {
            if (!connection.sendFramePacket(frameId, values, timecode)) {
                _disconnect(client);
            }
        } else {
            fprintf(stderr, "KVRN: client busy -- not sending frame %d\n", frameId);
        }
    }
    return true;
}

bool KVRNServer::sendMark(MarkType type, int frameId, const char* name) {
    Operation operation(this);
    if (type != MarkStart && type != MarkEnd) {
        // A mark the wire cannot carry is refused before it costs a client.
        return false;
    }
    std::vector<ClientData*> clients = _clients;
    for (ClientData* client : clients) {
        if (!_hasClient(client) || _dropIfClosed(client)) {
            continue;
        }
        if (!client->connection.sendMarkPacket(type, frameId, name != nullptr ? name : "")) {
            _disconnect(client);
        }
    }
    return true;
}

bool KVRNServer::_sendAnimationData(ClientData* client) {
    AnimationData data;
    JointAttachments attachments;
    JointPropertyValues properties;
    _getAnimationData(data, attachments, properties);
    return _sendAnimationData(data, client) && _sendJointAttachments(attachments, client) &&
           _sendJointPropertyValues(properties, client);
}

bool KVRNServer::_sendAnimationData(AnimationData& data, ClientData* client) {
    if (data.channel_count < 1) {
        return true;
    }
    if (!client->connection.sendAnimationData(data)) {
        return false;
    }
    client->animation_data = data;
    client->joint_attachments.clear();
    return true;
}

bool KVRNServer::_sendJointAttachments(const JointAttachments& attachments, ClientData* client) {
    for (const auto& entry : attachments) {
        if (!client->connection.sendJointAttachPacket(entry.first, entry.second)) {
            fputs("KVRN: Failed to send joint attachments\n", stderr);
            return false;
        }
    }
    return true;
}

bool KVRNServer::_sendJointPropertyValues(const JointPropertyValues& values, ClientData* client) {
    for (const auto& joint : values) {
        for (const auto& property : joint.second) {
            if (!client->connection.sendJointPropertyPacket(joint.first, property.first,
                                                            property.second)) {
                fputs("KVRN: Failed to send joint properties\n", stderr);
                return false;
            }
        }
    }
    return true;
}

void KVRNServer::updateAnimationData() {
    Operation operation(this);
    AnimationData data;
    JointAttachments attachments;
    JointPropertyValues properties;
    _getAnimationData(data, attachments, properties);
    std::vector<ClientData*> clients = _clients;
    for (ClientData* client : clients) {
        if (!_hasClient(client) || _dropIfClosed(client)) {
            continue;
        }
        bool sent = _sendAnimationData(data, client) &&
                    _sendJointAttachments(attachments, client) &&
                    _sendJointPropertyValues(properties, client);
        if (!sent) {
            _disconnect(client);
        }
    }
}

void KVRNServer::sendJointPropertyValues(const JointPropertyValues& values) {
    Operation operation(this);
    SendJointPropertiesVisitor visitor(this, values);
    _visitClients(visitor);
}

void KVRNServer::sendJointAttachments(const JointAttachments& attachments) {
    Operation operation(this);
    SendJointAttachmentsVisitor visitor(this, attachments);
    _visitClients(visitor);
}

KVRNServer::ClientData* KVRNServer::_masterClient() {
    for (ClientData* client : _clients) {
        if (!client->joint_attachments.empty()) {
            return client;
        }
    }
    return _clients.empty() ? nullptr : _clients.front();
}

// ---- visitors ----

void KVRNServer::_visitClients(ClientVisitor& visitor) {
    std::vector<ClientData*> clients = _clients;
    for (ClientData* client : clients) {
        if (_hasClient(client)) {
            visitor.visit(*client);
        }
    }
}

void KVRNServer::_visitClients(ConstClientVisitor& visitor) const {
    std::vector<ClientData*> clients = _clients;
    for (const ClientData* client : clients) {
        if (_hasClient(client)) {
            visitor.visit(*client);
        }
    }
}

void KVRNServer::IsStreamingVisitor::visit(const ClientData& client) {
    if (client.streaming) {
        result = true;
    }
}

void KVRNServer::SetIsOnLineVisitor::visit(ClientData& client) {
    if (server->_dropIfClosed(&client)) {
        return;
    }
    // Results are ignored: a failure reaches _error through the client's
    // error handler, and the client stays until the next send drops it.
    KVRNConnection& connection = client.connection;
    if (on) {
        connection.sendOnLinePacket();
        if (client.wants_streaming) {
            if (connection.isOpen()) {
                connection.sendBeginStreamingPacket();
            }
            client.streaming = true;
        }
    } else {
        if (client.wants_streaming) {
            connection.sendEndStreamingPacket();
            client.streaming = false;
        }
        if (connection.isOpen()) {
            connection.sendOffLinePacket();
        }
    }
}

void KVRNServer::SendJointPropertiesVisitor::visit(ClientData& client) {
    if (!server->_dropIfClosed(&client)) {
        server->_sendJointPropertyValues(values, &client);
    }
}

void KVRNServer::SendJointAttachmentsVisitor::visit(ClientData& client) {
    if (!server->_dropIfClosed(&client)) {
        server->_sendJointAttachments(attachments, &client);
    }
}
