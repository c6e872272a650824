// Several clients' arbitrary byte streams fed into one KVRNServer. No socket
// carries the requests: they enter where the socket path puts what it reads.
// The server's own output goes to one end of a socket pair per client and is
// thrown away. Whatever arrives, the server must not crash, keep what it must
// not, or leave a whole request unhandled.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/btexcept.h"
#include "fuzz/fuzz_util.h"

namespace {

class FuzzServer : public KVRNServer {
  public:
    FuzzServer() {
        for (int i = 0; i < 4; ++i) {
            JointData j;
            j.name = "j" + std::to_string(i);
            if (i > 0)
                j.parent_name = "j0";
            Transform t;
            t.type = Rotation;
            t.axis = XAxis;
            t.channel = static_cast<int16_t>(i);
            j.transforms.push_back(t);
            description.joints.push_back(j);
        }
        description.channel_count = 4;
        setClientReadTimeoutMs(60000);  // wall time plays no part here
    }

    // A client greeted over a socket pair; the far end is drained by drain().
    ClientData* add() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            abort();
        BtSocket mine;
        mine.adopt(fds[0]);
        mine.setNonBlocking(true);
        ClientData* c = _addConnectedClient(std::move(mine));
        if (c == nullptr) {
            close(fds[1]);
            return nullptr;
        }
        peers.push_back(fds[1]);
        return c;
    }
    void receive(ClientData* c, const unsigned char* data, size_t n) { _receiveBytes(c, data, n); }
    bool has(ClientData* c) const { return _hasClient(c); }
    void drain() {
        char buffer[65536];
        for (int fd : peers)
            while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
    }
    void check() const {
        for (const ClientData* c : _clients) {
            if (c->joint_attachments.size() > description.joints.size())
                abort();
            for (const auto& a : c->joint_attachments)
                if (a.second.empty() || a.second.size() > kMaxModelName)
                    abort();
            // Every whole request has been handled once the loop says so.
            size_t have = c->input.size() - c->input_at;
            if (c->connection.isOpen() && have >= 2) {
                size_t size = BtBinaryBuffer::load16(c->input.data() + c->input_at);
                if (have >= 2 + size)
                    abort();
            }
        }
    }
    ~FuzzServer() override {
        _closeConnections();
        for (int fd : peers)
            close(fd);
    }

    AnimationData description;
    std::vector<int> peers;

  protected:
    void _firstClientConnected() override {}
    void _lastClientDisconnected() override {}
    void _error(const char*) override {}
    void _getAnimationData(AnimationData& d, JointAttachments& a, JointPropertyValues& p) override {
        d = description;
        for (const ClientData* c : _clients)
            for (const auto& j : c->joint_attachments)
                a.emplace(j.first, j.second);
        p["j0"]["colour"] = "red";
    }
    // Answered the way kvrn-serve answers them, so that the calls back into
    // the server run too.
    void _startStreaming() override {}
    void _stopStreaming() override {}
    void _startRetrieving() override { setIsRetrieving(true); }
    void _stopRetrieving() override { setIsRetrieving(false); }
    void _markReceived(const MarkData& mark) override {
        sendMark(mark.type, mark.frame_id, mark.name.c_str());
    }
    void _jointAttachmentsChanged() override {}
    void _onLineRequested(bool on) override { setIsOnLine(on); }
    void _save(const std::string&) override {
        if (_requesting_client == nullptr)
            abort();
    }
    void _flush() override { updateAnimationData(); }
};

}  // namespace

// Input: a client count byte, then chunks of (client byte, length byte,
// bytes). A client byte with the top bit set connects a new client instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::unique_ptr<FuzzServer> server(new FuzzServer);
    server->setIsOnLine(true);
    std::vector<KVRNServer::ClientData*> clients;
    for (int i = 0; i < 1 + data[0] % 4; ++i)
        clients.push_back(server->add());
    size_t at = 1;
    int frame = 0;
    while (at + 2 <= size) {
        uint8_t who = data[at], n = data[at + 1];
        at += 2;
        n = static_cast<uint8_t>(std::min<size_t>(n, size - at));
        if (who & 0x80) {
            if (clients.size() < 16)
                clients.push_back(server->add());
        } else {
            KVRNServer::ClientData* c = clients[who % clients.size()];
            if (c != nullptr && server->has(c))
                server->receive(c, data + at, n);
        }
        at += n;
        for (int k = 0; k < 10000 && server->checkForEvent(false); ++k) {
        }
        server->sendFrame(++frame, std::vector<float>(4, 0.5f), KVRNClass::Timecode());
        server->drain();
        server->check();
        theExceptObj.clear();
        // Records of dropped clients are gone: forget them.
        for (auto& c : clients)
            if (c != nullptr && !server->has(c))
                c = nullptr;
    }
    return 0;
}
