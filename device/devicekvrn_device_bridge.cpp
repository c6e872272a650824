// KVRNDevice: the client bridge, the input/output poll and the UI-idle handler.
#include <chrono>
#include <iostream>
#include <string>

#include "device/devicekvrn_device.h"

using namespace HostSDK;

// ---- client events ----

void KVRNDeviceClient::_connectionEstablished() {
    std::cerr << "Connection established.\n";
    _connected = true;
    _device->clientConnected();
}

void KVRNDeviceClient::_connectionClosed() {
    std::cerr << "Connection closed.\n";
    _active = false;
    if (_connected) {
        _connected = false;
        _device->clientDisconnected();
    }
}

void KVRNDeviceClient::_connectFailed() {
    _active = false;
    _device->clientConnectFailed();
}

void KVRNDeviceClient::_error(const char* message) {
    std::cerr << "KVRN client error: " << message << "\n";
}

void KVRNDeviceClient::_animationChanged(const AnimationData& data) {
    _device->setAnimationData(data);
}

void KVRNDeviceClient::_onLineChanged() {
    if (isOnLine()) {
        beginStreaming();
    }
}

void KVRNDeviceClient::_streamingChanged() {
    _device->streamingChanged();
}

void KVRNDeviceClient::_retrievingChanged() {
    _device->retrievingChanged();
}

void KVRNDeviceClient::_attachJoint(const std::string& joint, const std::string& model) {
    _device->attachJointRequested(BtStr(joint.c_str()), BtStr(model.c_str()));
}

void KVRNDeviceClient::_setJointPropertyValue(const JointPropertyValue& value) {
    _device->setJointPropertyRequested(value);
}

void KVRNDeviceClient::_frameReceived(int frame_id, const std::vector<float>& values,
                                      const Timecode& timecode) {
    _device->frameReceived(frame_id, values, timecode);
}

void KVRNDeviceClient::_markReceived(const MarkData&) {}

// ---- calls from the bridge ----

void KVRNDevice::clientDisconnected() {
    Online = false;
    // A retrieval that waited for streaming to stop died with the connection;
    // left set, it would start by itself on the next connection's first stop.
    _retrieve_requested = false;
    // Nor does a replay cut short end: its frames can never be keyed.
    _clearRetrievedFrames();
    // Nothing streams now: back to the default pace until a stream is measured again.
    _rate_window_id = 0;
    _setSamplingPeriod(kDefaultSamplingPeriod);
    if (_started) {
        // Lost, not stopped: the joint table, nodes and bindings stay for the
        // server's return, and the frames of a take in progress stay kept.
        _kept_after_loss = true;
        _scheduleRetry(_now());
        _syncHealthState(_now());
        return;
    }
    _disconnect_pending = true;
}

void KVRNDevice::setAnimationData(const KVRNClass::AnimationData& data) {
    std::cerr << "Received new animation data: channel_count=" << data.channel_count << "\n";
    if (_kept_after_loss) {
        _kept_after_loss = false;
        if (!_animation_data_received && KVRNSameSkeleton(data, _animation_data)) {
            // The server came back with the skeleton in use: characters stay
            // bound by name and live motion resumes without any scene work.
            std::cerr << "Same skeleton as before the connection was lost; bindings kept\n";
            _reportBindings();
            return;
        }
    }
    // The new table waits for the take to be keyed, and no frame is read
    // meanwhile: the user is told at once where the take ends.
    if (_takeInProgress() && !_animation_data_received) {
        std::string note = "the take ends at frame " + std::to_string(_frame_id) +
                           " because the server sent a new skeleton";
        _take_notes.push_back(note);
        FBTrace(("Recording: " + note + "; stop the recording to go on.").c_str());
    }
    _received_animation_data = data;
    _animation_data_received = true;
}

void KVRNDevice::streamingChanged() {
    std::cerr << "streamingChanged: " << (_client->isStreaming() ? 1 : 0) << "\n";
    if (!_client->isStreaming() && _retrieve_requested) {
        _client->beginRetrieving();
    }
}

void KVRNDevice::attachJointRequested(const BtStr& joint, const BtStr& model) {
    std::cerr << "Server requested joint " << joint << " be attached to model " << model << "\n";
    _attachment_requests.push_back(AttachmentRequest{joint, model});
}

void KVRNDevice::setJointPropertyRequested(const KVRNClass::JointPropertyValue& value) {
    std::cerr << "Server requested joint " << value.joint_name << " have property "
              << value.property_name << " with value " << value.value << "\n";
    _joint_property_requests.push_back(value);
}

// ---- the input/output pass ----

void KVRNDevice::DeviceIONotify(kDeviceIOs kind, FBDeviceNotifyInfo& info) {
    if (!_timedLock("KVRNDevice::DeviceIONotify")) {
        return;
    }
    if (!_animation_data_received && !_disconnect_pending) {
        _io_time = info.GetLocalTime();
        int k = static_cast<int>(kind);
        if (k != 2 && k != 3) {
            _serviceReconnect(_now());
            // A new description or a close ends the poll: no further frame may be
            // read against a joint table that is about to be replaced. A server that
            // sends faster than frames are decoded must not keep the lock from the
            // host's other threads either: what is left waits for the next pass.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kIOPassBudgetMs);
            while (_client->_active && std::chrono::steady_clock::now() < deadline &&
                   _client->checkForEvent(false) && !_animation_data_received &&
                   !_disconnect_pending) {
                _syncHealthState(_now());
            }
        }
    }
    unlock(false);
}

// ---- UI idle ----

void KVRNDevice::OnUIIdle(HISender, HKEvent) {
    _ui_active = true;
    lock("KVRNDevice::OnUIIdle", false);
    while (!_attachment_requests.empty()) {
        AttachmentRequest request = _attachment_requests.front();
        _attachment_requests.erase(_attachment_requests.begin());
        _handleAttachmentRequest(request);
    }
    while (!_joint_property_requests.empty()) {
        KVRNClass::JointPropertyValue request = _joint_property_requests.front();
        _joint_property_requests.erase(_joint_property_requests.begin());
        _handleJointPropertyRequest(request);
    }
    if (_disconnect_pending && !_takeInProgress()) {
        std::cerr << "Handling disconnect\n";
        _disconnect_pending = false;
        _handleClientDisconnected();
    }
    if (_animation_data_received && !_takeInProgress()) {
        _applyAnimationData(_received_animation_data);
    }
    _refreshHealthProperties();
    _mutex->owner_name.clear();
    unlock(false);
    _ui_active = false;
}

void KVRNDevice::_applyAnimationData(const KVRNClass::AnimationData& data) {
    _animation_data_received = false;
    _kept_after_loss = false;
    _detachAll();
    std::cerr << "Destroying old animation nodes\n";
    _destroyAnimationNodes();
    _destroyAttachedObjectProperties();
    _destroyJointProperties();
    _joint_infos.clear();
    _char_roots.clear();
    _clearRecentFrames();
    // data may be _received_animation_data itself; the copy is taken first.
    _animation_data = data;
    _chars_changed = true;
    _createJointInfos();
    std::cerr << "Creating animation nodes\n";
    _removeExtraAttachedObjectProperties();
    _createAttachedObjectProperties();
    _createAnimationNodes();
    std::cerr << "Finished creating animation nodes\n";
}

void KVRNDevice::_handleClientDisconnected() {
    KVRNClass::AnimationData empty;
    _applyAnimationData(empty);
    _clearTimeValues();
}
