// kvrn-view's KVRN connection: a spectator client (it asks for the stream and
// reports no bindings, sends no marks and acknowledges nothing) that turns each
// frame into poses for the hub and reconnects whenever the connection fails or
// ends.
#ifndef KVRN_APPS_VIEW_STREAM_SOURCE_H
#define KVRN_APPS_VIEW_STREAM_SOURCE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "apps/view/hub.h"
#include "apps/view/skeleton.h"
#include "protocol/kvrn.h"

namespace kvrnview {

// Reconnection delays: 0.25 s, doubling up to 1 s, back to 0.25 s once a
// connection has been established.
class Backoff {
  public:
    static constexpr int kFirstMs = 250;
    static constexpr int kLimitMs = 1000;
    // The delay before the next attempt; each call doubles the following one.
    int next();
    void reset() { _nextMs = kFirstMs; }

  private:
    int _nextMs = kFirstMs;
};

class StreamSource : public KVRNClient {
  public:
    // ADDRESS is "host" or "host:port".
    StreamSource(std::string address, Hub* hub);
    ~StreamSource() override;

    // Connects, streams and reconnects until stop(); runs on its own thread.
    void run();
    // Makes run() return soon (within about 50 ms, or the time a connection
    // attempt takes, at most 2 s). Safe from any thread.
    void stop();

  protected:
    void _connectionEstablished() override;
    void _connectionClosed() override;
    void _error(const char* message) override;
    void _animationChanged(const AnimationData& data) override;
    void _onLineChanged() override;
    void _streamingChanged() override;
    void _retrievingChanged() override {}
    void _attachJoint(const std::string&, const std::string&) override {}
    void _setJointPropertyValue(const JointPropertyValue&) override {}
    void _frameReceived(int frameId, const std::vector<float>& values,
                        const Timecode& timecode) override;
    void _markReceived(const MarkData&) override {}

  private:
    void _pump();
    void _showState();

    std::string _address;
    Hub* _hub;
    StreamSkeleton _skeleton;
    std::string _lastError;
    bool _established = false;

    std::mutex _mutex;
    std::condition_variable _wake;
    std::atomic<bool> _stop{false};
};

}  // namespace kvrnview

#endif  // KVRN_APPS_VIEW_STREAM_SOURCE_H
