/*
 * Keeps a connection to the server going and feeds the hub from it. run() connects, lets _pump()
 * handle events until the connection closes or stop() is called, then waits out a growing delay
 * and tries again. The callbacks turn a description into a scene and each later frame into poses
 * of that skeleton; they also leave _established and _lastError behind, from which run() picks the
 * delay and the message.
 */
#include "apps/view/stream_source.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "apps/view/messages.h"

namespace kvrnview {

// std::min takes its arguments by reference, so before C++17 kLimitMs needs this definition
// outside the class.
constexpr int Backoff::kFirstMs;
constexpr int Backoff::kLimitMs;

int Backoff::next() {
    int ms = _nextMs;
    _nextMs = std::min(_nextMs * 2, kLimitMs);
    return ms;
}

StreamSource::StreamSource(std::string address, Hub* hub)
    : _address(std::move(address)), _hub(hub) {}

StreamSource::~StreamSource() = default;

void StreamSource::stop() {
    {
        // _stop is atomic but still set under the lock: otherwise it could change between the
        // wait's check and its sleep, and the wakeup would be lost.
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
}

void StreamSource::run() {
    Backoff backoff;
    std::string said;
    while (!_stop) {
        _hub->setConnection("connecting", "to " + _address);
        _established = false;
        // Bounded, so that stop() is not held up by a host that never answers.
        connection().setConnectTimeoutMs(2000);
        if (connect(_address.c_str())) {
            _pump();
        }
        // A connect() that succeeds is not enough: a connection that ends before it is established
        // keeps the delay growing.
        if (_established) {
            backoff.reset();
            said.clear();
        }
        if (_stop) {
            break;
        }
        const int ms = backoff.next();
        char delay[32];
        std::snprintf(delay, sizeof delay, "%.2g s", ms / 1000.0);
        _hub->setConnection("reconnecting", "in " + std::string(delay) +
                                                (_lastError.empty() ? "" : ": " + _lastError));
        // Said once per change: a server that stays away does not fill the log.
        std::string line = _address + ": " + (_lastError.empty() ? "ended" : _lastError) +
                           "; reconnecting in " + delay;
        // The delay is part of the line, so with an unchanged error an absent server is logged at
        // 0.25 s, 0.5 s and 1 s, then no more.
        if (line != said) {
            std::fprintf(stderr, "kvrn-view: %s\n", line.c_str());
            said = line;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _stop.load(); });
    }
    if (connection().isOpen()) {
        disconnect();
    }
    _hub->setConnection("stopped", "");
}

void StreamSource::_pump() {
    _lastError.clear();
    while (!_stop && connection().isOpen()) {
        // Everything that is there, then a short wait so that stop() is seen.
        for (int n = 0; n < 10000 && connection().isOpen() && checkForEvent(false); ++n) {
        }
        // Handling an event can close the connection, and then there is no socket left to poll.
        if (!connection().isOpen()) {
            break;
        }
        pollfd p{connection().socket().fd(), POLLIN, 0};
        poll(&p, 1, 50);
    }
}

void StreamSource::_showState() {
    if (!isConnected()) {
        return;
    }
    if (!isOnLine()) {
        _hub->setConnection("off line", "connected to " + _address + ", the server is off line");
    } else if (isStreaming()) {
        _hub->setConnection("streaming", "from " + _address);
    } else {
        _hub->setConnection("connected", "to " + _address + ", waiting for the stream");
    }
}

void StreamSource::_connectionEstablished() {
    _established = true;
    _hub->restartStats();
    std::fprintf(stderr, "kvrn-view: %s: connected\n", _address.c_str());
    _showState();
    beginStreaming();
}

void StreamSource::_connectionClosed() {
    // An error reported earlier says more than the bare close, so it is kept.
    if (_lastError.empty()) {
        _lastError = "closed by the server";
    }
    _hub->setConnection("disconnected", _lastError);
}

void StreamSource::_error(const char* message) {
    _lastError = message;
    while (!_lastError.empty() && (_lastError.back() == '\n' || _lastError.back() == ' ')) {
        _lastError.pop_back();
    }
}

void StreamSource::_animationChanged(const AnimationData& data) {
    _skeleton = StreamSkeleton(data);
    SceneMessage scene;
    scene.source = "stream";
    scene.label = _address;
    scene.figures = _skeleton.figures();
    _hub->setScene(SceneJson(scene));
    _hub->restartStats();
}

void StreamSource::_onLineChanged() {
    _showState();
}

void StreamSource::_streamingChanged() {
    _showState();
}

void StreamSource::_frameReceived(int frameId, const std::vector<float>& values,
                                  const Timecode& timecode) {
    // Counted before the check for figures, so that frames enter the statistics even when there is
    // nothing to draw.
    _hub->frameArrived(frameId);
    if (_skeleton.figures().empty()) {
        return;
    }
    FrameMessage frame;
    frame.frameId = frameId;
    frame.timecode = TimecodeText(timecode);
    frame.poses = _skeleton.poses(values);
    _hub->setFrame(FrameJson(frame));
}

}  // namespace kvrnview
