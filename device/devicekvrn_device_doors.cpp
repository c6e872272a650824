// KVRNDevice: the test doors (see the header's "Test doors").
#include "device/devicekvrn_device.h"

using namespace HostSDK;

namespace {

std::vector<int> IdsOf(const std::vector<StoredFrame*>& frames) {
    std::vector<int> ids;
    ids.reserve(frames.size());
    for (const StoredFrame* f : frames) {
        // An empty slot is reported as 0 and not dropped, so positions in the result match those
        // in the frame list.
        ids.push_back(f != nullptr ? f->frame_id : 0);
    }
    return ids;
}

}  // namespace

std::vector<int> KVRNDevice::TEST_storedFrameIds() const {
    return IdsOf(_stored_frames);
}

std::vector<int> KVRNDevice::TEST_retrievedFrameIds() const {
    return IdsOf(_retrieved_frames);
}

// The newest frame comes first, as frameReceived keeps the list.
std::vector<int> KVRNDevice::TEST_recentFrameIds() const {
    return IdsOf(_recent_frames);
}

// Returns copies taken at the moment of the call. It takes no lock itself, and it reports an empty
// owner name when there is no mutex.
KVRNDevice::TestState KVRNDevice::TEST_state() const {
    TestState s;
    s.description_pending = _animation_data_received;
    s.received_channel_count = _received_animation_data.channel_count;
    s.disconnect_pending = _disconnect_pending;
    s.retrieve_requested = _retrieve_requested;
    s.record_mark_sent = _record_mark_sent;
    s.ui_active = _ui_active;
    s.num_nodes_recording = _num_nodes_recording;
    s.attachment_requests = _attachment_requests.size();
    s.joint_property_requests = _joint_property_requests.size();
    s.reference_time_index = _reference_time_index;
    s.timecode = _timecode;
    s.io_time = _io_time;
    s.last_eval_time = _last_eval_time;
    s.last_eval_frame = _last_eval_frame;
    s.lock_owner = _mutex != nullptr ? _mutex->owner_name : std::string();
    s.attached_objects_property = _attached_objects_property;
    s.attached_object_properties = _attached_object_properties;
    return s;
}

std::vector<int> KVRNDevice::TEST_charRootJointNums() {
    BtDArray<int> nums;
    _getCharRootJointNums(&nums);
    return std::vector<int>(nums.begin(), nums.end());
}

// Old frames are deleted first because the slots own them. Input beyond the ring's size is
// ignored, and slots past a shorter input stay null, which is where _recentSourceRate stops
// looking.
void KVRNDevice::TEST_setRecentFrames(const std::vector<StoredFrame>& newest_first) {
    _clearRecentFrames();
    for (size_t i = 0; i < newest_first.size() && i < _recent_frames.size(); ++i) {
        _recent_frames[i] = new StoredFrame(newest_first[i]);
    }
}

// Sets the starting point for _adaptiveEvaluation: after 2.0 and 50, an evaluation at 2.1 s with a
// rate of 60 aims at frame 56.
void KVRNDevice::TEST_setLastEvaluation(double time, double frame) {
    _last_eval_time = time;
    _last_eval_frame = frame;
}

void KVRNDevice::TEST_storeFrame(const StoredFrame& frame) {
    // The list owns this copy until _clearStoredFrames deletes it. Unlike frameReceived, this
    // leaves the recent frames and the last recorded id untouched.
    _stored_frames.push_back(new StoredFrame(frame));
}
