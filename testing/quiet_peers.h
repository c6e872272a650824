// Quiet ends of a KVRN connection for tests and benchmarks: a server that
// serves the scene it holds and a client, both ignoring every event.
// Subclasses override the events they watch.
#ifndef KVRN_TESTING_QUIET_PEERS_H
#define KVRN_TESTING_QUIET_PEERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/kvrn.h"

namespace kvrntest {

class QuietServer : public KVRNServer {
  public:
    // What a new client is sent.
    AnimationData description;
    JointAttachments attachments;
    JointPropertyValues properties;
    // How many times the server reported an error.
    int errorCount = 0;

    // Listens on 127.0.0.1 at a free port.
    bool listen() { return _startListeningOnPort(0, "127.0.0.1"); }
    std::string address() const { return "127.0.0.1:" + std::to_string(listeningPort()); }
    // The I-th client, null past the last.
    ClientData* client(size_t i) { return i < _clients.size() ? _clients[i] : nullptr; }
    // Handles what the clients sent so far; at most MAX events.
    int pump(int max = 1000) {
        int n = 0;
        while (n < max && checkForEvent(false)) {
            ++n;
        }
        return n;
    }

  protected:
    void _firstClientConnected() override {}
    void _lastClientDisconnected() override {}
    void _error(const char*) override { ++errorCount; }
    void _getAnimationData(AnimationData& d, JointAttachments& a, JointPropertyValues& p) override {
        d = description;
        a = attachments;
        p = properties;
    }
    void _startStreaming() override {}
    void _stopStreaming() override {}
    void _startRetrieving() override {}
    void _stopRetrieving() override {}
    void _markReceived(const MarkData&) override {}
    void _jointAttachmentsChanged() override {}
    void _onLineRequested(bool) override {}
    void _save(const std::string&) override {}
    void _flush() override {}
};

class QuietClient : public KVRNClient {
  public:
    // The channel count of the last description received.
    int channels = 0;
    // How many times the client reported an error.
    int errorCount = 0;

    // Handles what arrived so far; at most MAX events.
    int drain(int max = 100000) {
        int n = 0;
        while (n < max && checkForEvent(false)) {
            ++n;
        }
        return n;
    }

  protected:
    void _connectionEstablished() override {}
    void _connectionClosed() override {}
    void _error(const char*) override { ++errorCount; }
    void _animationChanged(const AnimationData& d) override { channels = d.channel_count; }
    void _onLineChanged() override {}
    void _streamingChanged() override {}
    void _retrievingChanged() override {}
    void _attachJoint(const std::string&, const std::string&) override {}
    void _setJointPropertyValue(const JointPropertyValue&) override {}
    void _frameReceived(int, const std::vector<float>&, const Timecode&) override {}
    void _markReceived(const MarkData&) override {}
};

// A binary tree of JOINTS joints named Joint0, Joint1, ...: the root with three
// translations and three rotations, every other joint with three rotations
// (31 joints: 96 channels).
inline KVRNClass::AnimationData BinaryTreeSkeleton(int joints = 31) {
    KVRNClass::AnimationData d;
    int channel = 0;
    for (int i = 0; i < joints; ++i) {
        KVRNClass::JointData j;
        j.name = "Joint" + std::to_string(i);
        j.parent_name = i == 0 ? "" : "Joint" + std::to_string((i - 1) / 2);
        for (int c = 0; c < (i == 0 ? 6 : 3); ++c) {
            KVRNClass::Transform t;
            t.type = i == 0 && c < 3 ? KVRNClass::Translation : KVRNClass::Rotation;
            t.axis = static_cast<KVRNClass::Axis>(1 + c % 3);
            t.channel = static_cast<int16_t>(channel++);
            j.transforms.push_back(t);
        }
        d.joints.push_back(j);
    }
    d.channel_count = channel;
    return d;
}

}  // namespace kvrntest

#endif  // KVRN_TESTING_QUIET_PEERS_H
