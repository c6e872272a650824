// KVRNDevice: the host device that receives live motion capture from a KVRN
// streaming server.
//
// The device has no thread of its own. The host calls it from several threads:
//  - DeviceIONotify (input/output pass) polls the protocol client; every client
//    event runs there, on the caller's thread, with the device lock held;
//  - OnUIIdle (UI thread) does everything that creates or deletes scene objects
//    on the server's behalf: a new skeleton description, a lost connection and
//    the queued server requests;
//  - AnimationNodeNotify (evaluation) writes every joint's values into its
//    output nodes;
//  - DeviceOperation, the recording and scene notifications and the layout's
//    handlers come in between.
// One recursive lock (DeviceLock) serialises all of them; only DeviceIONotify
// gives up, after 100 ms. Every member below is touched only with the lock held,
// except the atomic flags, which say why they are atomic.
//
// The class is spread over several files by concern:
//   devicekvrn_device.cpp           lifecycle, settings, device operations, lock
//   devicekvrn_device_bridge.cpp    the client bridge, the poll, UI idle
//   devicekvrn_device_skeleton.cpp  joint table, characters, nodes, skeletons
//   devicekvrn_device_frames.cpp    frame arrival, joint values, evaluation
//   devicekvrn_device_binding.cpp   binding characters to scene models
//   devicekvrn_device_timecode.cpp  timecode outputs and reference time
//   devicekvrn_device_requests.cpp  server requests, attached objects
//   devicekvrn_device_properties.cpp joint properties onto bound models
//   devicekvrn_device_recording.cpp keying a recorded take, marks, key removal
//   devicekvrn_device_retrieval.cpp re-keying a take from the server's replay
//   devicekvrn_take_report.cpp      what a keying pass keyed (pure)
//   devicekvrn_device_adaptive.cpp  adaptive sampling over the recent frames
//   devicekvrn_device_scene.cpp     the user's scene edits and plug changes
//   devicekvrn_device_health.cpp    stream health, its properties, reconnection
#ifndef KVRN_DEVICE_DEVICEKVRN_DEVICE_H
#define KVRN_DEVICE_DEVICEKVRN_DEVICE_H

#include <fbsdk/fbsdk.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/btarray.h"
#include "base/btstr.h"
#include "device/devicekvrn_health.h"
#include "device/devicekvrn_take_report.h"
#include "math/btcoordsys.h"
#include "math/btfloatmat.h"
#include "protocol/kvrn.h"

class KVRNDevice;

// One entry of the joint table; entry i belongs to joint i of the description.
struct JointInfo {
    int parent = -1;                    // entry of the parent joint; -1 for a root
    HostSDK::FBModel* model = nullptr;  // scene model driven by the joint, or null
    Bt3X3FloatMat inv_pre_rotation;     // transpose of the model's pre-rotation
    Bt3X3FloatMat post_rotation;        // the model's post-rotation
    int rotation_order[3] = {3, 2, 1};  // decomposition order: the model's order reversed
    BtCoordSystem rest;                 // rest transform relative to the parent, unscaled
    HostSDK::FBAnimationNode* rot_node = nullptr;  // null when the joint has no rotation channel
    HostSDK::FBAnimationNode* trans_node =
        nullptr;                        // null when the joint has no translation channel
    double rotation[3] = {0, 0, 0};     // degrees by axis, as last written
    double translation[3] = {0, 0, 0};  // world-scaled, as last written
    std::map<BtStr, BtStr> properties;  // joint properties sent by the server
};

// One streamed character as the settings layout shows it.
struct CharInfo {
    BtStr name;        // root joint name without the character's prefix
    BtStr model_name;  // full name of the bound root model; empty when unbound
    BtStr prefix;      // the character's joint-name prefix
};

// A queued server request to bind a character to a scene model.
struct AttachmentRequest {
    BtStr joint_name;  // a character's root joint, as streamed
    BtStr model_name;  // full name of a scene model
};

// One received frame kept beyond the frame handler.
struct StoredFrame {
    int frame_id = 0;
    KVRNClass::Timecode timecode{};
    std::vector<float> values;  // channel values in the description's channel order
    HostSDK::FBTime time;       // host local time of the input/output call that read it
    int connection = 0;         // connections lost before it arrived: which run it came in
};

// Six animation nodes keyed together: the timecode fields and the frame id.
struct TimecodeNodes {
    HostSDK::FBAnimationNode* tc_hour = nullptr;
    HostSDK::FBAnimationNode* tc_minute = nullptr;
    HostSDK::FBAnimationNode* tc_second = nullptr;
    HostSDK::FBAnimationNode* tc_frame = nullptr;
    HostSDK::FBAnimationNode* timecode = nullptr;
    HostSDK::FBAnimationNode* frame = nullptr;
};

// Adds one frame's timecode and frame id as keys at time to the six nodes (a
// null node is skipped): step keys for the counters, one key for the timecode.
void KeyTimecode(const TimecodeNodes& nodes, HostSDK::FBTime& time,
                 const KVRNClass::Timecode& timecode, int frame_id);
// Clears the curve of node and of every node below it.
void RemoveAllKeys(HostSDK::FBAnimationNode* node);
// Writes one joint's translation and rotation (radians) into its channels of a
// frame's values, rotations in degrees; channels of other types get 0.
void SetJointValues(const float (&translation)[3], const float (&angles)[3],
                    const KVRNClass::JointData& joint, std::vector<float>* values);

// Two descriptions describe the same skeleton: the same joints with the same
// parents, channels, rest transforms and rotation orders, in the same order.
bool KVRNSameSkeleton(const KVRNClass::AnimationData& a, const KVRNClass::AnimationData& b);

// The frame between a and b (two frames' values for description) at weight
// w (0: a, 1: b): translations linearly, each joint's rotation along the short
// arc; channels of other types get 0.
std::vector<float> InterpolateFrameValues(const KVRNClass::AnimationData& description,
                                          const std::vector<float>& a, const std::vector<float>& b,
                                          double w);

// The device lock: a recursive mutex that also supports a bounded wait, and the
// name of its current holder for diagnostics (empty when nobody holds it).
// owner_name is written only by the holder.
struct DeviceLock {
    DeviceLock();
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    pthread_mutex_t mutex;
    std::string owner_name;
};

// The protocol client of a device: forwards every client event to the device.
// Events run inside the device's poll with the device lock held, except the close
// raised by the device's own disconnect in Stop (inside DeviceOperation).
class KVRNDeviceClient : public KVRNClient {
  public:
    explicit KVRNDeviceClient(KVRNDevice* device) : _device(device) {}
    ~KVRNDeviceClient() override = default;
    KVRNDeviceClient(const KVRNDeviceClient&) = delete;
    KVRNDeviceClient& operator=(const KVRNDeviceClient&) = delete;

    void _connectionEstablished() override;
    void _connectionClosed() override;
    void _connectFailed() override;
    void _error(const char* message) override;
    void _animationChanged(const AnimationData& data) override;
    void _onLineChanged() override;
    void _streamingChanged() override;
    void _retrievingChanged() override;
    void _attachJoint(const std::string& joint, const std::string& model) override;
    void _setJointPropertyValue(const JointPropertyValue& value) override;
    void _frameReceived(int frame_id, const std::vector<float>& values,
                        const Timecode& timecode) override;
    void _markReceived(const MarkData& mark) override;

    bool _connected = false;  // the connection is established
    bool _active = false;     // an attempt was started and no close or failure has been seen since
    KVRNDevice* _device;      // not owned
};

// The device. Created by the host through the creator in devicekvrn.cpp, which
// runs FBCreate; FBDestroy undoes it. Not copyable.
class KVRNDevice : public HostSDK::FBDevice {
  public:
    explicit KVRNDevice(const char* name);
    ~KVRNDevice() override;
    KVRNDevice(const KVRNDevice&) = delete;
    KVRNDevice& operator=(const KVRNDevice&) = delete;

    static int TypeInfo;

    // Host overrides.
    const char* ClassName() override;
    bool Is(int type_id) override;
    int GetTypeId() override;
    bool PlugDataNotify(HostSDK::FBConnectionAction action, HostSDK::FBPlug* plug, void* data,
                        void* old_data, int data_size) override;
    bool PlugNotify(HostSDK::FBConnectionAction action, HostSDK::FBPlug* plug, int index,
                    HostSDK::FBPlug* other, HostSDK::FBConnectionType type,
                    HostSDK::FBPlug* new_plug) override;
    void FBDelete() override;
    bool FBCreate() override;
    void FBDestroy() override;
    bool AnimationNodeNotify(HostSDK::FBAnimationNode* node,
                             HostSDK::FBEvaluateInfo* info) override;
    bool FbxStore(HostSDK::FBFbxObject* fbx_object, HostSDK::kFbxObjectStore store_what) override;
    bool FbxRetrieve(HostSDK::FBFbxObject* fbx_object,
                     HostSDK::kFbxObjectStore store_what) override;
    bool DeviceOperation(HostSDK::kDeviceOperations op) override;
    // Longest time one input/output pass reads packets, in milliseconds.
    static constexpr int kIOPassBudgetMs = 50;
    void DeviceIONotify(HostSDK::kDeviceIOs kind, HostSDK::FBDeviceNotifyInfo& info) override;
    void RecordingInitAnimation(HostSDK::FBAnimationNode* node) override;
    void RecordingDoneAnimation(HostSDK::FBAnimationNode* node) override;

    // Device operations.
    bool Init();
    bool Start();
    bool Stop();
    bool Reset();
    bool Done();

    // Settings. REQUIRES: FBCreate has run.
    void setServerAddr(const char* address);
    const char* serverAddr() const { return _server_addr; }
    void setWorldScale(float scale);
    float worldScale() const { return _world_scale; }
    bool adaptiveSampling() const { return _adaptive_sampling; }
    void setAdaptiveSampling(bool on) { _adaptive_sampling = on; }
    bool spectatorModeIsEnabled() const { return _spectator_mode_enabled; }
    void setSpectatorMode(bool on);
    // While on (the default; stored as "SamplingFollowsStream"), the sampling period follows
    // the frame rate measured on the stream, within kMinSamplingPeriod and kMaxSamplingPeriod;
    // off, it stays kDefaultSamplingPeriod.
    static constexpr double kMinSamplingPeriod = 1.0 / 1000;
    static constexpr double kMaxSamplingPeriod = 1.0 / 30;
    static constexpr double kDefaultSamplingPeriod = 1.0 / 60;
    bool samplingFollowsStream() const { return _sampling_follows_stream; }
    void setSamplingFollowsStream(bool on);

    // Locking. lock blocks; a failure is only reported in verbose mode.
    void lock(const char* name, bool verbose);
    void unlock(bool verbose);
    // Sets _ui_active, then locks: for the layout's handlers.
    void uiLock(const char* name, bool verbose);
    // The matching unlock: clears the owner, unlocks, then clears _ui_active.
    void uiUnlock();

    // Calls from the client bridge (with the lock held).
    void clientConnected();
    void clientDisconnected();
    // A connection attempt ended without a connection.
    void clientConnectFailed();
    void setAnimationData(const KVRNClass::AnimationData& data);
    void streamingChanged();
    void retrievingChanged();
    void attachJointRequested(const BtStr& joint, const BtStr& model);
    void setJointPropertyRequested(const KVRNClass::JointPropertyValue& value);
    // Sets a joint property now, on the joint and its bound model (what a queued
    // property request does at UI idle).
    void setJointPropertyValue(const BtStr& joint, const BtStr& name, const BtStr& value);
    void frameReceived(int frame_id, const std::vector<float>& values,
                       const KVRNClass::Timecode& timecode);

    // Characters for the layout (with the lock held). charsChanged: the table
    // the layout shows is out of date (uiGetCharInfos clears it).
    void getCharInfos(BtDArray<CharInfo>* infos);
    void uiGetCharInfos(BtDArray<CharInfo>* infos);
    bool charsChanged() const { return _chars_changed; }
    void markCharsChanged() { _chars_changed = true; }
    void attachCharModel(int k);
    void detachCharModel(int k);
    void createCharModel(int k);
    void retrieve();

    // Stream health (with the lock held). The status line as the layout shows
    // it, measured now.
    std::string statusLine();
    // Reconnection: the first retry after a lost or refused connection waits
    // this long, each further one twice as long, up to the cap.
    static constexpr double kFirstRetryDelay = 0.25;
    static constexpr double kMaxRetryDelay = 1.0;

    // UI idle: registered with the host's UI-idle event.
    void OnUIIdle(HostSDK::HISender sender, HostSDK::HKEvent event);
    // Scene change: registered with the scene's change event.
    void EventSceneChange(HostSDK::HISender sender, HostSDK::HKEvent event);

    // The timecode rate of the process: read once from BRELT_KVRNTC_RATE.
    static double TCRate();

    // ---- Test doors ----
    // For the device's own tests and its benchmark, and nothing else: mostly
    // read-only views of the state, in one place. A test prefers what a host or
    // a server observes (scene, keys, output nodes, layout, packets, the console).

    // The report of the last keying pass, live or retrieval; invalid before the first.
    const TakeReport& TEST_takeReport() const { return _take_report; }
    // The stream health, and the connection attempts begun since creation
    // (starts and retries).
    const KVRNStreamHealth& TEST_health() const { return _health; }
    long long TEST_connectAttempts() const { return _connect_attempts; }
    // The joint table, entry i for joint i of the description.
    const std::vector<JointInfo>& TEST_jointInfos() const { return _joint_infos; }
    size_t TEST_jointCount() const { return _joint_infos.size(); }
    // The description the joint table was built for.
    const KVRNClass::AnimationData& TEST_description() const { return _animation_data; }
    // The protocol client, to read its state or send a request as the device would.
    KVRNDeviceClient* TEST_client() const { return _client; }
    // The id of the newest frame applied; 0 before the first.
    int TEST_frameId() const { return _frame_id; }
    // Frame ids kept for the running recording, the running retrieval, and the
    // recent frames (newest first, 0 for an empty slot).
    std::vector<int> TEST_storedFrameIds() const;
    std::vector<int> TEST_retrievedFrameIds() const;
    std::vector<int> TEST_recentFrameIds() const;
    // The flags and counters of the state, at the moment of the call.
    struct TestState {
        bool description_pending;  // a description waits for UI idle
        int received_channel_count;
        bool disconnect_pending;
        bool retrieve_requested;
        bool record_mark_sent;
        bool ui_active;
        int num_nodes_recording;
        size_t attachment_requests;
        size_t joint_property_requests;
        int reference_time_index;
        KVRNClass::Timecode timecode;  // of the newest frame
        HostSDK::FBTime io_time;       // local time of the last input/output pass
        double last_eval_time, last_eval_frame;
        std::string lock_owner;  // empty when nobody holds the lock
        HostSDK::FBProperty* attached_objects_property;
        std::vector<HostSDK::FBProperty*> attached_object_properties;
    };
    TestState TEST_state() const;
    // The character numberings (both must agree): root joints in description
    // order, and the root joint of character k (-1 past the last).
    std::vector<int> TEST_charRootJointNums();
    int TEST_charRootJoint(int k) const { return _charRootJoint(k); }
    int TEST_rootJointCharNum(const BtStr& name) { return _rootJointCharNum(name); }
    int TEST_findJointWithName(const BtStr& name) { return _findJointWithName(name); }
    // Steps a test drives one at a time (with the lock held).
    void TEST_clearRotationValues() { _clearRotationValues(); }
    void TEST_updateValues(const std::vector<float>& values) { _updateValues(values); }
    void TEST_applyAnimationData(const KVRNClass::AnimationData& data) {
        _applyAnimationData(data);
    }
    // Replaces the recent frames (newest first) and where the last evaluation
    // stood, for adaptive sampling.
    void TEST_setRecentFrames(const std::vector<StoredFrame>& newest_first);
    void TEST_setLastEvaluation(double time, double frame);
    // Keeps a frame as if a recording or a replay had stored it.
    void TEST_storeFrame(const StoredFrame& frame);
    // Sets one rotation value (degrees) of a joint, as a frame would.
    void TEST_setJointRotation(int joint, int axis, double degrees) {
        _joint_infos[joint].rotation[axis] = degrees;
    }

  private:
    // Try to take the lock until now + 100 ms; true when it is held.
    bool _timedLock(const char* name);
    // Rebinds the character whose "Attached Object " property is plug after the
    // user connected (action 4) or disconnected (10) a model there.
    void _handlePlugChange(HostSDK::FBPlug& plug, HostSDK::FBConnectionAction action);

    // ---- internal operations ----
    // Bridge and UI idle.
    void _applyAnimationData(const KVRNClass::AnimationData& data);
    void _handleClientDisconnected();
    void _updateDeviceInfo();

    // Stream health and reconnection.
    static double _now();  // seconds on a steady clock
    // The health's state from the client's flags and the device's own.
    void _syncHealthState(double now);
    void _scheduleRetry(double now);
    // In the input/output pass: starts the next attempt when one is due.
    void _serviceReconnect(double now);
    void _createHealthProperties();
    void _destroyHealthProperties();
    // At UI idle: the read-only health properties and the host's online state.
    void _refreshHealthProperties();
    // Tells the server every binding again (a restarted server knows none).
    void _reportBindings();

    // Joint table and characters.
    void _createJointInfos();
    // Joint indices by parent name, in description order within one name.
    typedef std::multimap<std::string, int> JointChildren;
    void _createChildJointInfos(const std::string& parent_name, int parent_index,
                                const JointChildren& children, std::vector<char>* filled);
    void _fillJointInfo(int i, int parent_index);
    void _getCharRootJointNums(BtDArray<int>* roots);
    int _charRootJoint(int k) const;
    int _charCount() const { return static_cast<int>(_char_roots.size()); }
    int _rootJointCharNum(const BtStr& name);
    BtStr _charJointPrefix(int k) const;
    int _findJointWithName(const BtStr& name);
    int _findJoint(HostSDK::FBModel* model);

    // Nodes and skeletons.
    void _createAnimationNodes();
    void _destroyAnimationNodes();
    HostSDK::FBModel* _createSkeleton(int k);
    HostSDK::FBModel* _createModel(HostSDK::FBModel* parent, int joint, const BtStr& model_prefix,
                                   const BtStr& char_prefix);
    void _createChildModels(HostSDK::FBModel* parent, int joint, const BtStr& model_prefix,
                            const BtStr& char_prefix);
    void _connectJoint(int joint);
    void _connectBranch(int joint);
    void _updateConstraints(int joint) { _connectBranch(joint); }

    // Frames.
    void _updateValues(const std::vector<float>& values);
    void _setTransform(JointInfo& joint, const BtCoordSystem& transform);
    void _clearRotationValues();
    void _clearTimeValues();
    void _clearStoredFrames();
    void _clearRetrievedFrames();
    void _clearRecentFrames();
    // Measures the stream's rate over windows of whole frames and sets the sampling period.
    void _followStreamRate(int frame_id);
    void _setSamplingPeriod(double seconds);

    // Binding.
    void _bindCharToModel(int k, HostSDK::FBModel* model);
    void _bindJointToModel(int joint, HostSDK::FBModel* model, const BtStr& char_prefix);
    void _bindChildJointsToModel(int joint, HostSDK::FBModel* model, const BtStr& char_prefix);
    void _detachAll();

    // Timecode.
    void _createStandardProperties();
    void _destroyStandardProperties();
    void _updateStandardProperties(HostSDK::FBEvaluateInfo* info);
    HostSDK::FBPropertyAnimatable* _rootTimecodeProperty(int joint);
    void _connectRootTimecode(int joint);
    void _disconnectRootTimecode(int joint);

    // Server requests, joint properties and attached objects.
    void _handleAttachmentRequest(const AttachmentRequest& request);
    void _handleJointPropertyRequest(const KVRNClass::JointPropertyValue& request);
    void _destroyJointProperties();
    void _createAttachedObjectProperties();
    void _destroyAttachedObjectProperties();
    void _removeExtraAttachedObjectProperties();
    void _updateAttachedObjectsProperty();
    void _updateSpectatorModeProperty();
    void _updateSpectatorModeConfig();
    void _addPropertiesToAttachedModels();

    // Recording, retrieval and adaptive sampling.
    void _applyRecording();
    void _applyRecording(int start_frame, double start_time, int end_frame, double end_time);
    void _removeAllKeys();
    void _applyRetrievedData();
    // One line of frame ids onto key times: start_frame at start_time seconds,
    // end_frame at end_time.
    struct KeyLine {
        int start_frame = 0;
        double start_time = 0;
        int end_frame = 0;
        double end_time = 0;
    };
    // Keys *frames into the take, frame i on lines[line_of[i]], reports the
    // pass and deletes the frames. REQUIRES: line_of has one entry per frame.
    void _keyTake(std::vector<StoredFrame*>* frames, const std::vector<KeyLine>& lines,
                  const std::vector<size_t>& line_of, TakePassInfo info);
    // Frames per second of the stream over the recent frames; 0 when their
    // arrival times give none (one input/output pass, or fewer than two).
    double _recentSourceRate() const;
    // A recording is under way: the scene work of a lost connection or a new
    // description waits until its take has been keyed.
    bool _takeInProgress() const { return _num_nodes_recording > 0; }
    void _adaptiveEvaluation(HostSDK::FBEvaluateInfo* info);
    std::vector<float> _interpolateValues(const std::vector<float>& a, const std::vector<float>& b,
                                          double w);

    // ---- state, in declaration order ----
    KVRNDeviceClient* _client = nullptr;  // owned
    DeviceLock* _mutex = nullptr;         // owned
    bool _chars_changed = false;
    HostSDK::FBConfigFile* _config_file = nullptr;  // owned
    HostSDK::FBProperty* _attached_objects_property = nullptr;
    HostSDK::FBProperty* _spectator_mode_property = nullptr;
    BtStr _server_addr;
    float _world_scale = 1.0f;
    bool _recording_applied = false;
    bool _record_mark_sent = false;
    // The id of the newest frame kept for the recording, which the end mark names.
    int _last_recorded_id = 0;
    bool _retrieve_requested = false;
    int _num_nodes_recording = 0;
    bool _animation_data_received = false;
    bool _disconnect_pending = false;
    // Set before the lock is taken and cleared after it is released; the scene
    // and plug notifications test it before they lock.
    std::atomic<bool> _ui_active{false};
    KVRNClass::AnimationData _received_animation_data;
    std::vector<JointInfo> _joint_infos;
    std::vector<AttachmentRequest> _attachment_requests;
    std::vector<KVRNClass::JointPropertyValue> _joint_property_requests;
    std::vector<HostSDK::FBProperty*> _attached_object_properties;
    std::vector<StoredFrame*> _stored_frames;  // owned; a running recording's frames
    // Owned; the frames of a retrieval's replay. Kept apart from the recording's
    // so that neither pass keys or deletes the other's frames.
    std::vector<StoredFrame*> _retrieved_frames;
    // The stream's last measured rate (frames per second); 0 while unknown.
    double _source_rate = 0;
    // _source_rate when the running recording stored its first frame: a window
    // over a take's first frames spans the pause before them.
    double _take_start_rate = 0;
    // Keying passes of live recordings so far, and their count when the
    // running retrieval was asked for: a take recorded meanwhile replaced the
    // frame keys the replay would be placed by.
    int _live_takes_keyed = 0;
    int _live_takes_at_retrieve = 0;
    // What happened to the running recording's take (a new skeleton ended it).
    std::vector<std::string> _take_notes;
    TakeReport _take_report;
    // "Take Report": the last report as JSON, for the host.
    HostSDK::FBProperty* _take_report_property = nullptr;
    // Written by the layout's toggle, which takes no lock.
    std::atomic<bool> _adaptive_sampling{false};
    // Written by the host's data-change notification, which takes no lock.
    std::atomic<bool> _spectator_mode_enabled{false};
    // Written under the lock; atomic so that the host may read it at any time.
    std::atomic<bool> _sampling_follows_stream{true};
    double _sampling_period = kDefaultSamplingPeriod;  // as last set, seconds
    // The current rate window: the frame that opened it (0: none) and when it was read,
    // in seconds of the steady clock (the host's local time stops with the transport).
    int _rate_window_id = 0;
    double _rate_window_start = 0;
    std::vector<StoredFrame*> _recent_frames;  // owned; 5 entries, 0 the newest
    double _last_eval_time = 0;
    double _last_eval_frame = 0;
    int _frame_id = 0;
    KVRNClass::Timecode _timecode{};
    KVRNClass::AnimationData _animation_data;
    HostSDK::FBAnimationNode* _frame_node = nullptr;
    HostSDK::FBAnimationNode* _tc_hour_node = nullptr;
    HostSDK::FBAnimationNode* _tc_minute_node = nullptr;
    HostSDK::FBAnimationNode* _tc_second_node = nullptr;
    HostSDK::FBAnimationNode* _tc_frame_node = nullptr;
    HostSDK::FBAnimationNode* _timecode_node = nullptr;
    HostSDK::FBReferenceTime _reference_time;
    int _reference_time_index = 0;
    HostSDK::FBAnimationNode* _dummy_node = nullptr;
    HostSDK::FBTime _io_time;
    HostSDK::FBPlayerControl _player_control;

    // Built with the joint table: the character roots, in description order. Both
    // character numberings use it, so they agree for every description.
    std::vector<int> _char_roots;

    // Stream health and reconnection.
    KVRNStreamHealth _health;
    bool _started = false;       // from a Start that began an attempt until Stop
    bool _reconnecting = false;  // the connection was lost or refused since the last one
    double _next_attempt = 0;    // when the next attempt is due (_now)
    double _retry_delay = kFirstRetryDelay;
    long long _connect_attempts = 0;
    // The server address as resolved at the start: retries in the passes
    // need no name lookup, which can wait on the network. Empty when the
    // address did not resolve; for _resolved_for only.
    std::string _resolved_addr;
    BtStr _resolved_for;
    // The joint table, nodes and bindings outlived a lost connection; the
    // first description after it is compared with the one in use.
    bool _kept_after_loss = false;
    // The device's read-only health properties, in creation order.
    std::vector<HostSDK::FBProperty*> _health_properties;
};

#endif  // KVRN_DEVICE_DEVICEKVRN_DEVICE_H
