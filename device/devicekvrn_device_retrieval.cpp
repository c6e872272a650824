// KVRNDevice: retrieval. The server replays recorded frames, which re-key the
// take over the span of the frame keys that the recording left.
#include <iostream>
#include <vector>

#include "device/devicekvrn_device.h"

using namespace HostSDK;

namespace {

FBFCurve* FrameCurve(FBAnimationNode* frame_node) {
    return frame_node != nullptr ? static_cast<FBFCurve*>(frame_node->FCurve) : nullptr;
}

// The take's frame ids, in key order.
std::vector<TakeFrame> FrameKeys(FBFCurve* curve) {
    std::vector<TakeFrame> keys;
    int run = 0;
    for (int i = 0; curve != nullptr && i < curve->KeyGetCount(); ++i) {
        TakeFrame k;
        k.frame_id = static_cast<int>(static_cast<float>(curve->KeyGetValue(i)));
        k.time = curve->KeyGetTime(i).GetSecondDouble();
        // A segment's keys rise by id, one per id: a key that does not begins another run.
        if (!keys.empty() && k.frame_id <= keys.back().frame_id) {
            ++run;
        }
        k.connection = run;
        keys.push_back(k);
    }
    return keys;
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
    // One line through the first and last frame key would fold the segments of
    // a take whose ids went back onto each other; such a take stays as it is.
    size_t segments = KVRNTakeSegments(FrameKeys(curve)).size();
    if (segments > 1) {
        std::cerr << "The take has " << segments
                  << " segments (the server's frame ids went back); a replay cannot be placed "
                     "in it. The take is kept.\n";
        return;
    }
    // Frames left from an interrupted retrieval would be keyed with this one.
    if (!_client->isRetrieving()) {
        _clearRetrievedFrames();
    }
    _live_takes_at_retrieve = _live_takes_keyed;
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
    // Replayed frames that could not be keyed must not reach the next replay;
    // a recording that runs meanwhile has its own.
    _clearRetrievedFrames();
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
    if (_retrieved_frames.empty()) {
        std::cerr << "No frames retrieved; the take is kept.\n";
        return;
    }
    // The frame keys now belong to a take recorded while the server replayed;
    // placed by them, the replay would replace that take with the older one.
    if (_live_takes_keyed != _live_takes_at_retrieve) {
        std::cerr << "A take was recorded during the retrieval; the replay is not keyed.\n";
        return;
    }
    double start_time = curve->KeyGetTime(0).GetSecondDouble();
    double end_time = curve->KeyGetTime(n_keys - 1).GetSecondDouble();
    std::cerr << "start_frame_id=" << start_frame << "\n";
    std::cerr << "end_frame_id=" << end_frame << "\n";
    std::cerr << "start_time=" << start_time << "\n";
    std::cerr << "end_time=" << end_time << "\n";
    std::vector<int> previous_ids;
    for (const TakeFrame& k : FrameKeys(curve)) {
        previous_ids.push_back(k.frame_id);
    }
    TakePassInfo info;
    info.pass = "retrieval";
    info.source_rate = _source_rate;
    info.previous_ids = &previous_ids;
    _keyTake(&_retrieved_frames, {KeyLine{start_frame, start_time, end_frame, end_time}},
             std::vector<size_t>(_retrieved_frames.size(), 0), info);
}
