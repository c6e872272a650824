// A KVRN server for the device tests: an in-process KVRNServer on 127.0.0.1 at
// a free port that serves a description given by the test, streams the frames
// the test sends, and records what the device tells it.
#ifndef KVRN_DEVICE_DEVICE_TEST_SERVER_H
#define KVRN_DEVICE_DEVICE_TEST_SERVER_H

#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "protocol/kvrn.h"
#include "testing/quiet_peers.h"

namespace devtest {

class TestServer : public kvrntest::QuietServer {
  public:
    TestServer() = default;

    // Listens on a free loopback port and goes on line, so that a client that
    // asks for streaming gets frames at once.
    bool listen() {
        if (!QuietServer::listen()) {
            return false;
        }
        setIsOnLine(true);
        return true;
    }
    // Listens again on a port used before (the device keeps its address).
    bool listenOn(int port) {
        if (!_startListeningOnPort(port, "127.0.0.1")) {
            return false;
        }
        setIsOnLine(true);
        return true;
    }
    // Handles everything the clients sent so far (bounded).
    void pump() { QuietServer::pump(10000); }

    std::vector<MarkData> marks;
    // The master client's attachments after every 'j' the server handled.
    std::vector<JointAttachments> attachment_reports;
    std::vector<std::string> errors;
    int stream_starts = 0;

    KVRNServer::ClientData* firstClient() { return _masterClient(); }
    // Drops every client (their sockets close; the device sees end of stream).
    void dropClients() {
        for (int i = 0; i < 100 && _masterClient() != nullptr; ++i) {
            _disconnect(_masterClient());
        }
    }

  protected:
    void _error(const char* message) override { errors.push_back(message); }
    void _startStreaming() override { ++stream_starts; }
    void _markReceived(const MarkData& mark) override { marks.push_back(mark); }
    void _jointAttachmentsChanged() override {
        ClientData* c = _masterClient();
        attachment_reports.push_back(c != nullptr ? c->joint_attachments : JointAttachments());
    }
};

// One streamed joint, for descriptions written in a test.
inline KVRNClass::JointData Joint(const std::string& name, const std::string& parent,
                                  std::vector<KVRNClass::Transform> channels = {},
                                  std::vector<float> offset = {0, 0, 0},
                                  std::vector<float> rest_rotation = {0, 0, 0}) {
    KVRNClass::JointData j;
    j.name = name;
    j.parent_name = parent;
    j.rotation_order = {KVRNClass::XAxis, KVRNClass::YAxis, KVRNClass::ZAxis};
    j.transforms = std::move(channels);
    j.rest_offset = std::move(offset);
    j.rest_rotation = std::move(rest_rotation);
    return j;
}

inline KVRNClass::Transform Channel(int type, KVRNClass::Axis axis, int index) {
    KVRNClass::Transform t;
    t.type = type;
    t.axis = axis;
    t.channel = static_cast<int16_t>(index);
    return t;
}

// The description of a BVH clip as a capture server streams it: one joint per
// BVH joint (End Sites included, without channels), named prefix + name, the
// rotation order the axes in the order they are applied to a point (the
// reverse of the channel order), the channel indexes those of the clip.
inline KVRNClass::AnimationData DescriptionOf(const bvh::Clip& clip, const std::string& prefix) {
    KVRNClass::AnimationData data;
    data.channel_count = clip.channelCount();
    for (const bvh::Joint& bj : clip.joints) {
        KVRNClass::JointData j;
        j.name = prefix + bj.name;
        j.parent_name = bj.parent >= 0 ? prefix + clip.joints[bj.parent].name : "";
        j.rest_offset = {static_cast<float>(bj.offset.x), static_cast<float>(bj.offset.y),
                         static_cast<float>(bj.offset.z)};
        j.rest_rotation = {0, 0, 0};
        std::vector<KVRNClass::Axis> axes;
        for (size_t c = 0; c < bj.channels.size(); ++c) {
            KVRNClass::Axis axis =
                static_cast<KVRNClass::Axis>(bvh::ChannelAxis(bj.channels[c]) + 1);
            int type = bvh::IsRotation(bj.channels[c]) ? 2 : 1;
            j.transforms.push_back(Channel(type, axis, bj.firstChannel + static_cast<int>(c)));
            if (type == 2) {
                axes.insert(axes.begin(), axis);
            }
        }
        if (axes.size() == 3) {
            j.rotation_order = axes;
        } else {
            j.rotation_order = {KVRNClass::XAxis, KVRNClass::YAxis, KVRNClass::ZAxis};
        }
        data.joints.push_back(j);
    }
    return data;
}

inline std::vector<float> FrameValues(const bvh::Clip& clip, size_t frame) {
    const std::vector<double>& f = clip.frames[frame];
    return std::vector<float>(f.begin(), f.end());
}

}  // namespace devtest

#endif  // KVRN_DEVICE_DEVICE_TEST_SERVER_H
