// KVRNDevice: retrieval. The server replays recorded frames, which re-key the
// take over the span of the frame keys that the recording left.
#include <iostream>

#include "device/devicekvrn_device.h"

using namespace HostSDK;

namespace {

FBFCurve* FrameCurve(FBAnimationNode* frame_node) {
    return frame_node != nullptr ? static_cast<FBFCurve*>(frame_node->FCurve) : nullptr;
}

}  // namespace

void KVRNDevice::retrieve() {
    FBFCurve* curve = FrameCurve(_frame_node);
    if (_frame_node == nullptr) {
        return;
    }
    int n_keys = curve != nullptr ? curve->KeyGetCount() : 0;
    std::cerr << "n_keys=" << n_keys << "\n";
    if (n_keys < 2) {
        std::cerr << "Not enough keys.\n";
        return;
    }
    if (!_client->_connected) {
        std::cerr << "Not connected.\n";
        return;
    }
    // Frames left from an interrupted retrieval would be keyed with this one.
    if (!_takeInProgress() && !_client->isRetrieving()) {
        _clearStoredFrames();
    }
    if (!_client->isStreaming()) {
        _client->beginRetrieving();
    } else {
        _client->endStreaming();
        _retrieve_requested = true;
    }
}

void KVRNDevice::retrievingChanged() {
    std::cerr << "retrievingChanged: " << (_client->isRetrieving() ? 1 : 0) << "\n";
    if (_client->isRetrieving()) {
        return;
    }
    _applyRetrievedData();
    // Replayed frames that could not be keyed must not reach the next take.
    // A recording that runs meanwhile keeps them: they are its frames too.
    if (!_takeInProgress()) {
        _clearStoredFrames();
    }
    if (_client->isOnLine()) {
        _client->beginStreaming();
    }
    _retrieve_requested = false;
}

void KVRNDevice::_applyRetrievedData() {
    FBFCurve* curve = FrameCurve(_frame_node);
    int n_keys = curve != nullptr ? curve->KeyGetCount() : 0;
    if (n_keys < 2) {
        std::cerr << "Frame keys were removed.  Cannot re-apply motion.\n";
        return;
    }
    int start_frame = static_cast<int>(static_cast<float>(curve->KeyGetValue(0)));
    int end_frame = static_cast<int>(static_cast<float>(curve->KeyGetValue(n_keys - 1)));
    if (start_frame >= end_frame || start_frame <= 0) {
        std::cerr << "Invalid frames.\n";
        return;
    }
    // Keying removes every key first: a replay that brought nothing would
    // leave an empty take where the recording was.
    if (_stored_frames.empty()) {
        std::cerr << "No frames retrieved; the take is kept.\n";
        return;
    }
    double start_time = curve->KeyGetTime(0).GetSecondDouble();
    double end_time = curve->KeyGetTime(n_keys - 1).GetSecondDouble();
    std::cerr << "start_frame_id=" << start_frame << "\n";
    std::cerr << "end_frame_id=" << end_frame << "\n";
    std::cerr << "start_time=" << start_time << "\n";
    std::cerr << "end_time=" << end_time << "\n";
    _applyRecording(start_frame, start_time, end_frame, end_time);
}
