#ifndef KVRN_BENCH_CLIP_SERVER_H
#define KVRN_BENCH_CLIP_SERVER_H

// Pieces the in-process benchmarks share: a KVRNServer on a free loopback port
// that greets with a given description and otherwise does nothing, and a guard
// that sends the device's diagnostics to /dev/null while a benchmark runs.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "protocol/kvrn.h"

namespace kvrn_bench {

class ClipServer : public KVRNServer {
  public:
    KVRNClass::AnimationData data;
    bool listen() { return _startListeningOnPort(0, "127.0.0.1"); }
    std::string address() const { return "127.0.0.1:" + std::to_string(listeningPort()); }
    // Handles what the clients sent, a bounded number of events.
    void pump() {
        for (int n = 0; n < 1000 && checkForEvent(false); ++n) {
        }
    }

  protected:
    void _firstClientConnected() override {}
    void _lastClientDisconnected() override {}
    void _error(const char*) override {}
    void _getAnimationData(KVRNClass::AnimationData& d, JointAttachments&,
                           JointPropertyValues&) override {
        d = data;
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

// The device's diagnostics (a progress dot per keyed frame among them) go to
// /dev/null while it lives; they still cost what they cost.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        _saved = dup(2);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (_saved >= 0) {
            dup2(_saved, 2);
            close(_saved);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int _saved = -1;
};

}  // namespace kvrn_bench

#endif  // KVRN_BENCH_CLIP_SERVER_H
