// The server end of the KVRN protocol: accepting and greeting clients, the
// per-client request handling, frame fan-out and the broadcasts.
//
// Events may call back into the server and drop clients (their own or
// others), so every walk over the clients works on a copy of the list and
// skips records that are gone, and every handler re-checks its client after
// calling an operation.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/btexcept.h"
#include "net/btsocket_c.h"
#include "protocol/kvrn.h"

namespace {

// Returns a copy of the text, so callers can take it first and then clear theExceptObj, which they
// do before calling _error.
std::string recordedMessage() {
    return theExceptObj.exception() != nullptr ? theExceptObj.exception()->message().toStdString()
                                               : std::string();
}

// The steady clock is used because stall times are differences between two readings, and a change
// of the wall clock would lengthen or shorten them.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bytes taken from a readable client at a time: many small requests, or the
// larger part of a big one, per system call.
const size_t kReadChunk = 16384;
// Refused requests of one client that are logged; the rest are counted only.
const int kLoggedRefusals = 8;

// The first problem of a map's strings, or "".
std::string attachmentsProblem(const KVRNClass::JointAttachments& attachments) {
    for (const auto& a : attachments) {
        std::string p = KVRNConnection::stringProblem("joint name", a.first);
        if (p.empty()) {
            p = KVRNConnection::stringProblem("model name", a.second);
        }
        // The prefix matters beyond the text: sendFrame forgets a remembered refusal that begins
        // with "frames ", so one beginning with "attachments" stays remembered.
        if (!p.empty()) {
            return "attachments not sent: " + p;
        }
    }
    return std::string();
}

// Stops at the first problem. A bad joint name leaves p non-empty, which keeps the inner loop from
// starting, so that joint's properties are not looked at.
std::string propertiesProblem(const KVRNClass::JointPropertyValues& values) {
    for (const auto& joint : values) {
        std::string p = KVRNConnection::stringProblem("joint name", joint.first);
        for (auto it = joint.second.begin(); p.empty() && it != joint.second.end(); ++it) {
            p = KVRNConnection::stringProblem("property name", it->first);
            if (p.empty()) {
                p = KVRNConnection::stringProblem("property value", it->second);
            }
        }
        if (!p.empty()) {
            return "properties not sent: " + p;
        }
    }
    return std::string();
}

}  // namespace

// These definitions give the in-class constants an address. std::max takes its arguments by
// reference, so setClientOutputLimit needs one for kMinClientOutputLimit.
const size_t KVRNServer::kDefaultClientOutputLimit;
const size_t KVRNServer::kMinClientOutputLimit;
const size_t KVRNServer::kMaxModelName;

// _addConnectedClient registers the record as its connection's error handler, so a failure inside
// a send arrives here and goes on to the server together with the client it belongs to.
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
    // Operations nest when an event calls back into the server. If sendFrame raises _error and
    // that handler calls setIsOnLine, the depth goes 1, 2, 1, 0, and dropped records are deleted
    // at the 0, when sendFrame returns.
    explicit Operation(KVRNServer* server) : _server(server) { ++_server->_operation_depth; }
    ~Operation() {
        if (--_server->_operation_depth == 0) {
            _server->_deleteDropped();
        }
    }
    // A copy would run the destructor a second time for one increment, bringing the depth to 0
    // while an operation is still using client records.
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

  private:
    KVRNServer* _server;
};

// The list is emptied by the swap before the first delete, so a nested call during the deletes
// finds nothing to delete twice.
void KVRNServer::_deleteDropped() {
    std::vector<ClientData*> dropped;
    dropped.swap(_dropped);
    for (ClientData* client : dropped) {
        delete client;
    }
}

// Connected clients are deleted by _closeConnections, while records already dropped but not yet
// deleted sit in _dropped and need the second call.
KVRNServer::~KVRNServer() {
    _closeConnections();
    _deleteDropped();
}

// Closes every client without the events that _disconnect raises: neither _jointAttachmentsChanged
// nor _lastClientDisconnected is called. Each record leaves the list before its connection is
// closed, so a walk over _clients cannot meet it half torn down.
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
    // The listening state is the validity of the socket itself, not a separate flag. This is why
    // the failure paths of _startListeningOnPort close the socket: setIsListening(true) can then
    // try again.
    if (on == _listen_socket.isValid()) {
        return true;
    }
    if (on) {
        return _startListeningOnPort(KVRNConnection::kDefaultPort);
    }
    _stopListening();
    return true;
}

// The socket calls report failure through theExceptObj, which is checked after create and bind
// together and again after listen. On failure the message is copied, the record cleared and _error
// told, in that order, so the handler runs with no stale record. A null localAddress binds by port
// alone.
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
    // Many clients may connect at once; the default backlog of 5 would make
    // them wait on each other's greeting.
    _listen_socket.setBacklog(BtSocket::kSystemBacklog);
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
    // Failing to become non-blocking does not undo the listening. The record is cleared only if
    // this call made it, which the comparison with the earlier pointer shows.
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
    BtSocket socket;
    if (!_listen_socket.accept(socket)) {
        BtCheckException();
        return;
    }
    // Without non-blocking mode a client that stops reading or sending could hold up the thread
    // that serves all the others. No-delay lets small packets leave without waiting to be combined
    // with later ones.
    socket.setNonBlocking(true);
    socket.setNoDelay(true);
    _addConnectedClient(std::move(socket));
}

// Greets the client before it joins _clients: the header, then the description with its
// attachments and properties, then the on-line packet if the server is on line. A failed greeting
// therefore leaves no trace in the list, raises no connect event and returns nullptr.
KVRNServer::ClientData* KVRNServer::_addConnectedClient(BtSocket&& socket) {
    bool hadClients = !_clients.empty();
    ClientData* client = new ClientData(this);
    client->connection.setReadTimeoutMs(_client_read_timeout_ms);
    client->connection.socket() = std::move(socket);
    client->serial = _next_serial++;
    unsigned long long before = client->connection.bytesWritten();
    bool greeted = client->connection.sendHeader() && _sendAnimationData(client) &&
                   (!_on_line || client->connection.sendOnLinePacket());
    if (!greeted) {
        client->connection.close();
        theExceptObj.clear();
        delete client;
        return nullptr;
    }
    // The greeting's size is added to the allowance: a greeting of 50000 bytes gives a queue limit
    // of 50000 plus _client_output_limit.
    _limitOutput(client, client->connection.bytesWritten() - before);
    _clients.push_back(client);
    client->connection.setErrorHandler(client);
    // hadClients was taken before the push, so the event marks the step from no clients to one and
    // is not repeated for the second.
    if (!hadClients) {
        _firstClientConnected();
    }
    return client;
}

// Appends bytes to a client's input as if they had been read from its socket. The handled part in
// front of input_at is cut off first, so the buffer does not keep growing. The stall clock starts
// only if no packet is under way, which packet_began_ms < 0 means.
void KVRNServer::_receiveBytes(ClientData* client, const unsigned char* data, size_t n) {
    if (n == 0 || !_hasClient(client)) {
        return;
    }
    if (client->input_at > 0) {
        client->input.erase(client->input.begin(),
                            client->input.begin() + static_cast<long>(client->input_at));
        client->input_at = 0;
    }
    client->input.insert(client->input.end(), data, data + n);
    if (client->packet_began_ms < 0) {
        client->packet_began_ms = nowMs();
    }
}

void KVRNServer::_limitOutput(ClientData* client, unsigned long long n) {
    // The server's own greeting always fits, however slowly it is read.
    unsigned long long limit = n + _client_output_limit;
    // The sum is formed in unsigned long long and capped, because size_t may be narrower and the
    // conversion would otherwise wrap to a small limit.
    client->connection.setQueueLimit(
        static_cast<size_t>(std::min<unsigned long long>(limit, SIZE_MAX)));
}

// Bytes already queued are added to the new limit for each connected client, so lowering it does
// not put a slow client over its limit at once. Values below kMinClientOutputLimit are raised to
// it.
void KVRNServer::setClientOutputLimit(size_t bytes) {
    _client_output_limit = std::max(bytes, kMinClientOutputLimit);
    for (ClientData* client : _clients) {
        _limitOutput(client, client->connection.queuedBytes());
    }
}

// Zero and negative values become 1 ms. The value is applied to connected clients and kept for
// those accepted later.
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

std::vector<int> KVRNServer::writeFDs() const {
    std::vector<int> fds;
    // Only clients with queued bytes are listed. A socket with room to send is writable nearly all
    // the time, and a loop waiting on it with nothing to send would spin.
    for (const ClientData* client : _clients) {
        if (client->connection.isOpen() && !client->connection.writeBufferIsEmpty()) {
            fds.push_back(client->connection.socket().fd());
        }
    }
    return fds;
}

// Reports work that is already in memory, which waiting on the descriptors from socketFDs would
// not reveal: a whole packet, or a stream that has ended and whose client is still to be dropped.
bool KVRNServer::hasPendingInput() const {
    for (const ClientData* client : _clients) {
        size_t size = 0;
        if (client->connection.isOpen() &&
            (client->input_ended || _packetComplete(client, &size))) {
            return true;
        }
    }
    return false;
}

// Handles at most one event per call and returns true if there was one. Packets already buffered
// come first, then stalled clients, then results left from an earlier poll, and only when those
// are used up does it poll again. With wait false it makes a single pass; with wait true it loops
// until something happens or there is no socket left to watch.
bool KVRNServer::checkForEvent(bool wait) {
    Operation operation(this);
    for (;;) {
        if (_handleBufferedPacket()) {
            return true;
        }
        long long now = nowMs();
        if (_dropStalled(now)) {
            return true;
        }
        if (_ready.empty()) {
            if (wait && socketFDs().empty()) {
                // Nothing could ever become readable.
                return false;
            }
            // When waiting, a poll that ends with nothing is not an answer: _serviceReady finds
            // nothing and the loop goes round, so that _dropStalled can act on the client whose
            // time just ran out.
            if (!_pollSockets(wait ? _msUntilStall(now) : 0) && !wait) {
                return false;
            }
        }
        if (_serviceReady()) {
            return true;
        }
        if (!wait) {
            return false;
        }
    }
}

// A request is two size bytes followed by that many bytes of body. With size 5, 7 buffered bytes
// are a whole packet and 6 are not. size is written only once both size bytes are there, so
// callers set it to 0 beforehand.
bool KVRNServer::_packetComplete(const ClientData* client, size_t* size) {
    size_t have = client->input.size() - client->input_at;
    if (have < 2) {
        return false;
    }
    const unsigned char* p = client->input.data() + client->input_at;
    *size = BtBinaryBuffer::load16(p);
    // A size of 0 counts as whole: it is handled (refused) at once.
    return have >= 2 + *size;
}

bool KVRNServer::_handleBufferedPacket() {
    // Round robin, so that a client with many requests queued cannot keep the
    // others' waiting.
    for (size_t k = 0; k < _clients.size(); ++k) {
        // With three clients and _next_client at 2, the order is 2, 0, 1. The modulo also keeps
        // the index valid after clients have left and the list is shorter than _next_client.
        size_t i = (_next_client + k) % _clients.size();
        ClientData* client = _clients[i];
        size_t size = 0;
        if (!client->connection.isOpen()) {
            // A failed send closed it; it goes at the next send.
            continue;
        }
        if (!_packetComplete(client, &size)) {
            // Reached only when no whole packet is left, so requests sent just before the client
            // closed its end are still carried out before it is dropped.
            if (client->input_ended) {
                size_t left = client->input.size() - client->input_at;
                if (left > 0) {
                    fprintf(stderr,
                            "KVRN: a client ended its stream inside a request (%zu bytes of it "
                            "arrived)\n",
                            left);
                }
                _disconnect(client);
                return true;
            }
            continue;
        }
        // Set before the packet is handled, so a nested checkForEvent starts its search with the
        // client after this one.
        _next_client = i + 1;
        if (size == 0) {
            fputs("Invalid packet received\n", stderr);
            _disconnect(client);
            return true;
        }
        const unsigned char* body = client->input.data() + client->input_at + 2;
        BtBinaryBuffer packet(body, size);
        // The packet is marked as used before its handler runs. A handler that calls back into
        // checkForEvent then finds the next packet, not this one again. A body of 1 byte moves
        // input_at by 3.
        client->input_at += 2 + size;
        if (client->input_at == client->input.size()) {
            client->input.clear();
            client->input_at = 0;
            client->packet_began_ms = -1;
        } else {
            // The rest arrived with this packet: the next one began now.
            client->packet_began_ms = nowMs();
        }
        _requesting_client = client;
        _handlePacket(packet, client);
        _requesting_client = nullptr;
        // Returning straight after the handler matters, since it may have changed _clients and the
        // loop's index would no longer fit.
        return true;
    }
    return false;
}

// The time counts from the first byte of the incomplete request, and later bytes do not restart
// it, so a client trickling one byte at a time is dropped too. At most one client goes per call,
// because _disconnect changes the list being walked. Clients whose input has ended are left to
// _handleBufferedPacket.
bool KVRNServer::_dropStalled(long long now) {
    for (ClientData* client : _clients) {
        if (client->packet_began_ms >= 0 && !client->input_ended && client->connection.isOpen() &&
            now - client->packet_began_ms >= client->connection.readTimeoutMs()) {
            fprintf(stderr,
                    "KVRN: dropping a client whose request stayed incomplete for %d ms "
                    "(%zu bytes of it arrived)\n",
                    client->connection.readTimeoutMs(), client->input.size() - client->input_at);
            _disconnect(client);
            return true;
        }
    }
    return false;
}

// Gives the poll timeout until the nearest stall. A request begun at 1000 with a timeout of 500
// has 300 ms left at 1200, and an overdue one has 0. With no incomplete request the result is -1,
// which makes poll wait without limit.
int KVRNServer::_msUntilStall(long long now) const {
    long long first = -1;
    for (const ClientData* client : _clients) {
        if (client->packet_began_ms >= 0 && !client->input_ended && client->connection.isOpen()) {
            long long left = client->packet_began_ms + client->connection.readTimeoutMs() - now;
            left = std::max(0LL, left);
            first = first < 0 ? left : std::min(first, left);
        }
    }
    return first > INT32_MAX ? INT32_MAX : static_cast<int>(first);
}

// Fills _ready from one poll. fds and owners run in parallel, and a null owner stands for the
// listening socket. It is called with _ready empty, so reversing the whole list touches just this
// poll's results.
bool KVRNServer::_pollSockets(int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<ClientData*> owners;
    fds.reserve(_clients.size() + 1);
    owners.reserve(_clients.size() + 1);
    if (_listen_socket.isValid()) {
        fds.push_back({_listen_socket.fd(), POLLIN, 0});
        owners.push_back(nullptr);
    }
    for (ClientData* client : _clients) {
        // A socket whose stream has ended keeps reporting itself readable, so polling it would
        // return at once every time.
        if (!client->connection.isOpen() || client->input_ended) {
            continue;
        }
        short events = POLLIN;
        if (!client->connection.writeBufferIsEmpty()) {
            events |= POLLOUT;
        }
        fds.push_back({client->connection.socket().fd(), events, 0});
        owners.push_back(client);
    }
    if (fds.empty()) {
        return false;
    }
    int n = poll(fds.data(), fds.size(), timeoutMs);
    // A timeout and a failed or interrupted poll are treated alike: nothing is ready, and the
    // caller decides whether to go round again.
    if (n <= 0) {
        return false;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
            _ready.push_back({owners[i], fds[i].revents});
        }
    }
    // Taken from the back: the list order is kept by reversing once.
    std::reverse(_ready.begin(), _ready.end());
    return !_ready.empty();
}

// Works through the poll results until one counts as an event and leaves the rest in _ready for
// the next call. Entries hold plain client pointers, which stay valid because _disconnect empties
// _ready whenever a client goes.
bool KVRNServer::_serviceReady() {
    while (!_ready.empty()) {
        Ready r = _ready.back();
        _ready.pop_back();
        if (r.client == nullptr) {
            // The poll result may be from an earlier call, so the socket is tested again:
            // listening may have stopped or the waiting connection gone.
            if (_listen_socket.isValid() && _listen_socket.ready()) {
                _acceptClient();
                return true;
            }
            continue;
        }
        ClientData* client = r.client;
        bool moved = false;
        if ((r.events & POLLOUT) && !client->connection.writeBufferIsEmpty()) {
            const BtExcept* before = theExceptObj.exception();
            moved = client->connection.sendBufferedData() > 0;
            // A record that was there before the send is not blamed on this client; a changed
            // exception pointer shows that the send made a new one.
            if (theExceptObj.exception() != before && _dropOnRecordedError(client)) {
                return true;
            }
        }
        // poll reports hang-ups and errors without being asked. Both go through the read, which
        // turns them into input_ended, so what arrived earlier is still handled.
        if (r.events & (POLLIN | POLLHUP | POLLERR)) {
            if (!_readInput(client)) {
                return true;
            }
            // Part of a request is not an event, so after such a read the loop moves on to the
            // next ready socket. The packet handled here may be another client's, since the search
            // goes round robin.
            if (_handleBufferedPacket()) {
                return true;
            }
        }
        if (moved) {
            return true;
        }
    }
    return false;
}

// Reads one chunk behind the unhandled bytes. With 100 bytes buffered and 40 handled, 60 are moved
// to the front, the buffer grows by kReadChunk, and a read of 10 trims it to 70.
bool KVRNServer::_readInput(ClientData* client) {
    if (client->input_at > 0 && client->input_at == client->input.size()) {
        client->input.clear();
        client->input_at = 0;
    }
    if (client->input_at > 0) {
        client->input.erase(client->input.begin(),
                            client->input.begin() + static_cast<long>(client->input_at));
        client->input_at = 0;
    }
    size_t had = client->input.size();
    client->input.resize(had + kReadChunk);
    const BtExcept* before = theExceptObj.exception();
    int got = client->connection.socket().receiveAvailable(client->input.data() + had,
                                                           static_cast<unsigned>(kReadChunk));
    // A negative result means no bytes, so the buffer goes back to its old length and no filler
    // bytes are taken for input.
    client->input.resize(had + static_cast<size_t>(std::max(got, 0)));
    // Nothing to read yet is kept apart from end of stream; treating them alike would drop a live
    // client after a readiness report that came to nothing.
    if (got == BtSocket::kNothingReadable) {
        return true;
    }
    if (got <= 0) {
        // End of stream, or a reset: what arrived whole is still handled.
        if (theExceptObj.exception() != before) {
            theExceptObj.clear();
        }
        client->input_ended = true;
        return true;
    }
    // The clock starts with the first bytes of a packet only. Restarting it at each read would let
    // a slow sender put off the stall check for good.
    if (client->packet_began_ms < 0) {
        client->packet_began_ms = nowMs();
    }
    return true;
}

// Returns true once the client has been dropped. The error handler runs before _disconnect and may
// drop the client itself, in which case _disconnect finds it gone and does nothing.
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

// Compares pointers without looking inside the record, so it may be asked about a client that was
// dropped. While an operation runs, dropped records are not deleted, so a new client cannot appear
// at the same address and be mistaken for the old one.
bool KVRNServer::_hasClient(const ClientData* client) const {
    return client != nullptr &&
           std::find(_clients.begin(), _clients.end(), client) != _clients.end();
}

// Takes a client out of the server; a second call for the same client does nothing. The record
// moves to _dropped and is deleted at once only if no operation is running, so callers must not
// use the pointer afterwards unless they hold one.
void KVRNServer::_disconnect(ClientData* client) {
    auto it = std::find(_clients.begin(), _clients.end(), client);
    if (it == _clients.end()) {
        return;
    }
    client->connection.close();
    _clients.erase(it);
    // The remaining poll results may point to this client. Dropping them all loses nothing, since
    // the next poll reports again whatever is still ready.
    _ready.clear();
    if (client == _retrieving_client) {
        _retrieving_client = nullptr;
        _retrieving = false;
    }
    if (client == _requesting_client) {
        _requesting_client = nullptr;
    }
    _dropped.push_back(client);
    // The record is touched for the last time before the event, because a handler that runs a
    // public operation may cause it to be deleted when that operation ends.
    if (!client->joint_attachments.empty()) {
        // What a client reported goes with it.
        client->joint_attachments.clear();
        _jointAttachmentsChanged();
    }
    if (_clients.empty()) {
        _lastClientDisconnected();
    }
    if (_operation_depth == 0) {
        _deleteDropped();
    }
}

// Returns true if the connection was closed and the client has been dropped, so callers can skip
// it in one test.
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
    // The first byte is the request type, and the cursor starts behind it at the arguments.
    const unsigned char* cursor = packet.begin() + 1;
    switch (packet.begin()[0]) {
        case 'b':
            _handleBeginStreaming(client);
            break;
        case 'e':
            _handleEndStreaming(client);
            break;
        case 'r':
            // Streaming and retrieving exclude each other, so streaming is stopped first.
            // _stopStreaming may drop the requesting client, hence the check before it is made the
            // retrieving one.
            if (isStreaming()) {
                fputs("Retrieve requested during streaming.\n", stderr);
                _stopStreaming();
                if (!_hasClient(client)) {
                    return;
                }
            }
            // Set before _startRetrieving, so that a setIsRetrieving(true) made from there has a
            // client to tell.
            _retrieving_client = client;
            _startRetrieving();
            break;
        case 'F': {
            int32_t frameId = 0;
            // One value serves the whole server: it holds the latest acknowledgement from
            // whichever client sent one. A request too short for the number leaves it unchanged.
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
            if (!_acceptAttachment(client, joint, model)) {
                break;
            }
            // An empty model name means detach, so the entry is removed rather than stored empty;
            // _masterClient relies on a non-empty map meaning that something is attached.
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
        // Unknown request types are ignored and the client stays connected. The size in front of
        // the packet has already moved the input past it.
        default:
            break;
    }
}

bool KVRNServer::_acceptAttachment(ClientData* client, const std::string& joint,
                                   const std::string& model) {
    if (model.empty()) {
        return true;  // a detach never grows anything
    }
    if (model.size() > kMaxModelName) {
        _refuseRequest(client, "attachment to \"" + KVRNClass::printable(joint, 80) +
                                   "\" refused: the model name has " +
                                   std::to_string(model.size()) + " bytes, at most " +
                                   std::to_string(kMaxModelName));
        return false;
    }
    // The joint is looked up in the description last sent to this client, not in the server's
    // current one. As only known joints are stored, a client's attachment map cannot outgrow its
    // joint list.
    for (const JointData& j : client->animation_data.joints) {
        if (j.name == joint) {
            return true;
        }
    }
    _refuseRequest(client, "attachment to \"" + KVRNClass::printable(joint, 80) +
                               "\" refused: no such joint in the description");
    return false;
}

// With kLoggedRefusals at 8, refusals 1 to 8 are printed, the eighth is followed by the closing
// notice, and from the ninth on only the counter moves.
void KVRNServer::_refuseRequest(ClientData* client, const std::string& why) {
    ++client->refusals;
    if (client->refusals <= kLoggedRefusals) {
        fprintf(stderr, "KVRN: %s\n", why.c_str());
    }
    if (client->refusals == kLoggedRefusals) {
        fputs("KVRN: further refused requests of this client are not shown\n", stderr);
    }
}

// Reports a problem once while it repeats, since a mismatch in sendFrame would otherwise raise
// _error for each frame. The text is stored before _error is called, so a handler that runs into
// the same problem again does not recurse.
void KVRNServer::_reportRefusal(const std::string& problem) {
    if (problem == _last_refusal) {
        return;
    }
    _last_refusal = problem;
    _error(problem.c_str());
}

void KVRNServer::_handleBeginStreaming(ClientData* client) {
    if (client == _retrieving_client) {
        fputs("Streaming requested during retrieving.\n", stderr);
        _stopRetrieving();
        if (!_hasClient(client)) {
            return;
        }
    }
    // The wish is recorded even while off line. The client is told that the server is off line
    // now, and SetIsOnLineVisitor starts its stream when that changes.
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
    // _startStreaming marks the step from no streaming client to the first; a second client
    // joining changes nothing for the source of the frames.
    if (!wasStreaming && isStreaming()) {
        _startStreaming();
    }
}

void KVRNServer::_handleEndStreaming(ClientData* client) {
    client->wants_streaming = false;
    // With nothing running the client still gets its end packet as an answer, and no stop event is
    // raised.
    if (!isStreaming() && !_retrieving) {
        fputs("Client requested end streaming when not streaming or retrieving.\n", stderr);
        if (!client->connection.sendEndStreamingPacket()) {
            _disconnect(client);
        }
        return;
    }
    // A retrieval takes precedence over streaming here. The end packet for it is sent by
    // setIsRetrieving(false), not by this function.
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
    // _stopStreaming is called when the last streaming client stops, so others keep receiving
    // frames until then.
    if (wasStreaming && !isStreaming()) {
        _stopStreaming();
    }
}

// ---- state the concrete server switches ----

bool KVRNServer::isStreaming() const {
    // Worked out from the clients' flags at each call, so there is no separate state to keep in
    // step. A client whose connection has closed still counts until it is dropped.
    IsStreamingVisitor visitor;
    _visitClients(visitor);
    return visitor.result;
}

void KVRNServer::setIsOnLine(bool on) {
    Operation operation(this);
    if (on == _on_line) {
        return;
    }
    // Set before the clients are told, so a client greeted from a callback during the walk already
    // gets the new state.
    _on_line = on;
    SetIsOnLineVisitor visitor(this, on);
    _visitClients(visitor);
}

void KVRNServer::setIsRetrieving(bool on) {
    Operation operation(this);
    if (on == _retrieving) {
        return;
    }
    // _disconnect clears _retrieving_client when that client goes, and without one a retrieval
    // cannot be switched on.
    if (_retrieving_client == nullptr) {
        // Nobody to tell; only the flag can follow.
        if (!on) {
            _retrieving = false;
        }
        return;
    }
    ClientData* client = _retrieving_client;
    // The end of a retrieval uses the same packet as the end of streaming. The flag follows only
    // after a successful send, so it matches what the client was told.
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
    // All streaming clients are checked before anything is sent, so a frame of the wrong length
    // reaches none of them.
    for (const ClientData* client : _clients) {
        if (client->streaming && client->connection.isOpen() &&
            values.size() != static_cast<size_t>(client->animation_data.channel_count)) {
            // The client would read the values against its description and
            // lose its place in every frame.
            _reportRefusal("frames not sent: " + std::to_string(values.size()) +
                           " values for a description of " +
                           std::to_string(client->animation_data.channel_count) + " channels");
            return false;
        }
    }
    // Seven is the length of "frames ". Once a frame fits, the remembered mismatch is forgotten
    // and a later one is reported again, while refusals of other kinds stay remembered.
    if (!_last_refusal.empty() && _last_refusal.compare(0, 7, "frames ") == 0) {
        _last_refusal.clear();
    }
    std::vector<ClientData*> clients = _clients;
    for (ClientData* client : clients) {
        // The order of the tests matters: _hasClient must pass before the record is read.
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
        // A frame is sent only when everything before it has left, so a slow client skips frames
        // instead of piling up old ones. Skipping is not a failure, and the function still returns
        // true.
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
        // Marks are sent to every open client, streaming or not, and are queued behind unsent
        // bytes instead of being skipped as frames are. A null name is sent as an empty one.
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
    // The description goes first because attachments and properties name its joints. The chain
    // stops at the first failed send.
    return _sendAnimationData(data, client) && _sendJointAttachments(attachments, client) &&
           _sendJointPropertyValues(properties, client);
}

bool KVRNServer::_sendAnimationData(AnimationData& data, ClientData* client) {
    // A description without channels is not sent and does not count as a failure, so a client can
    // connect before there is one.
    if (data.channel_count < 1) {
        return true;
    }
    std::string problem = KVRNConnection::descriptionProblem(data);
    if (!problem.empty()) {
        // Not a failure of this client: it keeps what it had.
        _reportRefusal(problem);
        return true;
    }
    if (!client->connection.sendAnimationData(data)) {
        return false;
    }
    // Stored only after a successful send, because sendFrame and _acceptAttachment check against
    // what the client really has. Its attachments are cleared, as they named joints of the
    // previous description.
    client->animation_data = data;
    client->joint_attachments.clear();
    return true;
}

// False means that a send failed. Names that cannot be sent return true, because the client is not
// at fault and callers treat false as a reason to drop it.
bool KVRNServer::_sendJointAttachments(const JointAttachments& attachments, ClientData* client) {
    std::string problem = attachmentsProblem(attachments);
    if (!problem.empty()) {
        _reportRefusal(problem);
        return true;
    }
    for (const auto& entry : attachments) {
        if (!client->connection.sendJointAttachPacket(entry.first, entry.second)) {
            fputs("KVRN: Failed to send joint attachments\n", stderr);
            return false;
        }
    }
    return true;
}

// Follows the same rule as _sendJointAttachments: unsendable strings are reported and count as
// success, and only a failed send returns false. All strings are checked before the first packet
// goes out.
bool KVRNServer::_sendJointPropertyValues(const JointPropertyValues& values, ClientData* client) {
    std::string problem = propertiesProblem(values);
    if (!problem.empty()) {
        _reportRefusal(problem);
        return true;
    }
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
    // Fetched once, so every client gets the same description even if callbacks during the walk
    // change the source.
    _getAnimationData(data, attachments, properties);
    std::vector<ClientData*> clients = _clients;
    for (ClientData* client : clients) {
        if (!_hasClient(client) || _dropIfClosed(client)) {
            continue;
        }
        // The server's own description always fits the client's queue.
        KVRNConnection& connection = client->connection;
        // The limit is lifted for this send and set again below once the size is known.
        connection.setQueueLimit(0);
        unsigned long long before = connection.bytesWritten();
        bool sent = _sendAnimationData(data, client) &&
                    _sendJointAttachments(attachments, client) &&
                    _sendJointPropertyValues(properties, client);
        if (!sent) {
            _disconnect(client);
            continue;
        }
        // The larger value counts: with 8000 bytes queued and 5000 just written, the limit becomes
        // 8000 plus _client_output_limit. If everything left at once, the 5000 are used.
        _limitOutput(client, std::max<unsigned long long>(connection.queuedBytes(),
                                                          connection.bytesWritten() - before));
    }
}

bool KVRNServer::sendJointPropertyValues(const JointPropertyValues& values) {
    Operation operation(this);
    // Checked here as well as for each client, because the caller is to get false for unsendable
    // strings, while the per-client function returns true for them. After this check the result is
    // true even if a client's send fails.
    std::string problem = propertiesProblem(values);
    if (!problem.empty()) {
        _reportRefusal(problem);
        return false;
    }
    SendJointPropertiesVisitor visitor(this, values);
    _visitClients(visitor);
    return true;
}

bool KVRNServer::sendJointAttachments(const JointAttachments& attachments) {
    Operation operation(this);
    std::string problem = attachmentsProblem(attachments);
    if (!problem.empty()) {
        _reportRefusal(problem);
        return false;
    }
    SendJointAttachmentsVisitor visitor(this, attachments);
    _visitClients(visitor);
    return true;
}

// Picks the longest-connected client that has reported attachments, or the longest-connected one
// if none has, since new clients are added at the back. Returns nullptr without clients.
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

// Sets the result without ever resetting it, so one streaming client is enough, whatever its place
// in the walk.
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
    // On-line is announced before streaming begins, and streaming ends before off-line is
    // announced, so a client does not see a stream while told that the server is off line.
    if (on) {
        connection.sendOnLinePacket();
        if (client.wants_streaming) {
            // The on-line packet may have failed and closed the connection, so it is tested again
            // before the next send. The record itself outlives a drop in the error handler,
            // because setIsOnLine holds an Operation.
            if (connection.isOpen()) {
                connection.sendBeginStreamingPacket();
            }
            client.streaming = true;
        }
    } else {
        if (client.wants_streaming) {
            connection.sendEndStreamingPacket();
            // wants_streaming is left set, so the stream resumes when the server comes back on
            // line without a new request from the client.
            client.streaming = false;
        }
        if (connection.isOpen()) {
            connection.sendOffLinePacket();
        }
    }
}

void KVRNServer::SendJointPropertiesVisitor::visit(ClientData& client) {
    if (!server->_dropIfClosed(&client)) {
        // The result is not used: one client's failed send does not end the walk, and a connection
        // that closed is dropped by a later _dropIfClosed.
        server->_sendJointPropertyValues(values, &client);
    }
}

void KVRNServer::SendJointAttachmentsVisitor::visit(ClientData& client) {
    if (!server->_dropIfClosed(&client)) {
        server->_sendJointAttachments(attachments, &client);
    }
}
