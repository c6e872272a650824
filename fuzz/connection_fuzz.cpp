// A connection that has read a valid header is fed arbitrary bytes over a
// loopback socket; every packet it returns is decoded the way the client and
// the server would.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/btexcept.h"
#include "fuzz/fuzz_util.h"

namespace {

// Both are set once, before the first input, and shared by every run, so each input opens a new
// connection to the same port.
BtSocket* listener = nullptr;
int port = -1;

// The getters' results are ignored because a malformed body may be refused. What is checked is
// where the cursor ends up, whether decoding succeeded or not.
void decode(const BtBinaryBuffer& packet) {
    if (packet.empty())
        abort();
    // Byte 0 is the packet's code and the body starts after it. The check for an empty packet
    // makes both reads valid.
    const unsigned char* cursor = packet.begin() + 1;
    KVRNClass::AnimationData anim;
    size_t total;
    std::vector<float> values;
    int id;
    KVRNClass::Timecode tc;
    KVRNClass::MarkData mark;
    KVRNClass::JointPropertyValue prop;
    std::string a, b;
    switch (packet.begin()[0]) {
        case 'a':
            KVRNConnection::getAnimationData(packet, &cursor, &anim, &total);
            break;
        case 'A':
            KVRNConnection::getAdditionalJoints(packet, &cursor, &anim);
            break;
        case 'f':
            // The channel count is fixed at 96, whatever an earlier 'a' packet in the same input
            // described.
            KVRNConnection::getFrame(packet, &cursor, &id, &values, 96, &tc);
            break;
        case 'm':
            KVRNConnection::getMarkData(packet, &cursor, &mark);
            break;
        case 'p':
            KVRNConnection::getJointPropertyValueData(packet, &cursor, &prop);
            break;
        case 'j':
            KVRNConnection::getJointAttachData(packet, &cursor, &a, &b);
            break;
        case 's':
            packet.getString(&cursor, &a);
            break;
        default:
            break;
    }
    kvrnfuzz::checkCursor(packet, cursor);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    listener = new BtSocket;
    // Port 0 lets the system pick a free port, which is read back below for the runs to connect
    // to.
    if (!listener->create() || !listener->bind("127.0.0.1", 0) || !listener->listen())
        abort();
    port = listener->localPort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string address = "127.0.0.1:" + std::to_string(port);
    KVRNConnection connection;
    connection.setReadTimeoutMs(100);
    if (!connection.connectTo(address.c_str()))
        abort();
    BtSocket peer;
    if (!listener->waitReady(5000) || !listener->accept(peer))
        abort();
    // The valid header goes first, so the input's bytes are read as packets and the header check
    // below must succeed.
    std::string bytes = std::string(KVRNConnection::header_chars, 4);
    bytes.append(reinterpret_cast<const char*>(data), size);
    // Inputs are small enough for the socket buffers, so this never waits.
    if (peer.send(reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size()))
        abort();
    // Ending the stream lets a packet cut short by the input meet its end instead of waiting for
    // more bytes.
    peer.shutdownWrite();

    if (connection.checkForHeader(true) != KVRNConnection::kHeaderValid)
        abort();
    BtBinaryBuffer packet;
    // For 3 input bytes this makes at most 4 calls: one for each byte, and one more to see the
    // end. Invalid packets do not stop the loop, so the bound does.
    for (size_t i = 0; i <= size; ++i) {
        int r = connection.checkForPacket(&packet, true);
        if (r == KVRNConnection::kPacketRead)
            decode(packet);
        else if (r == KVRNConnection::kPacketEOF)
            break;
        else if (r != KVRNConnection::kPacketInvalid)
            abort();
    }
    if (theExceptObj.exceptionOccurred())
        abort();
    // A reset leaves no TIME_WAIT behind, so ports are not used up.
    connection.socket().abort();
    connection.close();
    peer.close();
    // The exception object outlives the run, so anything left in it by closing would make the next
    // input's check abort.
    theExceptObj.clear();
    return 0;
}
