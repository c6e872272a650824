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
#include "device/devicekvrn_take_report.h"
#include "math/btcoordsys.h"
#include "math/btfloatmat.h"
#include "protocol/kvrn.h"

using namespace HostSDK;

class KVRNDevice;

// One entry of the joint table; entry i belongs to joint i of the description.
struct JointInfo {
    int parent = -1;                        // entry of the parent joint; -1 for a root
    FBModel* model = nullptr;               // scene model driven by the joint, or null
    Bt3X3FloatMat inv_pre_rotation;         // transpose of the model's pre-rotation
    Bt3X3FloatMat post_rotation;            // the model's post-rotation
    int rotation_order[3] = {3, 2, 1};      // decomposition order: the model's order reversed
    BtCoordSystem rest;                     // rest transform relative to the parent, unscaled
    FBAnimationNode* rot_node = nullptr;    // null when the joint has no rotation channel
    FBAnimationNode* trans_node = nullptr;  // null when the joint has no translation channel
    double rotation[3] = {0, 0, 0};         // degrees by axis, as last written
    double translation[3] = {0, 0, 0};      // world-scaled, as last written
    std::map<BtStr, BtStr> properties;      // joint properties sent by the server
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
    FBTime time;                // host local time of the input/output call that read it
};

// Six animation nodes keyed together: the timecode fields and the frame id.
struct TimecodeNodes {
    FBAnimationNode* tc_hour = nullptr;
    FBAnimationNode* tc_minute = nullptr;
    FBAnimationNode* tc_second = nullptr;
    FBAnimationNode* tc_frame = nullptr;
    FBAnimationNode* timecode = nullptr;
    FBAnimationNode* frame = nullptr;
};

// Adds one frame's timecode and frame id as keys at time to the six nodes (a
// null node is skipped): step keys for the counters, one key for the timecode.
void KeyTimecode(const TimecodeNodes& nodes, FBTime& time, const KVRNClass::Timecode& timecode,
                 int frame_id);
// Clears the curve of node and of every node below it.
void RemoveAllKeys(FBAnimationNode* node);
// Writes one joint's translation and rotation (radians) into its channels of a
// frame's values, rotations in degrees; channels of other types get 0.
void SetJointValues(const float (&translation)[3], const float (&angles)[3],
                    const KVRNClass::JointData& joint, std::vector<float>* values);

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
    bool _active = false;     // an attempt was started and no close has been seen since
    KVRNDevice* _device;      // not owned
};

// The device. Created by the host through the creator in devicekvrn.cpp, which
// runs FBCreate; FBDestroy undoes it. Not copyable.
class KVRNDevice : public FBDevice {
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
    bool PlugDataNotify(FBConnectionAction action, FBPlug* plug, void* data, void* old_data,
                        int data_size) override;
    bool PlugNotify(FBConnectionAction action, FBPlug* plug, int index, FBPlug* other,
                    FBConnectionType type, FBPlug* new_plug) override;
    void FBDelete() override;
    bool FBCreate() override;
    void FBDestroy() override;
    bool AnimationNodeNotify(FBAnimationNode* node, FBEvaluateInfo* info) override;
    bool FbxStore(FBFbxObject* fbx_object, kFbxObjectStore store_what) override;
    bool FbxRetrieve(FBFbxObject* fbx_object, kFbxObjectStore store_what) override;
    bool DeviceOperation(kDeviceOperations op) override;
    // Longest time one input/output pass reads packets, in milliseconds.
    static constexpr int kIOPassBudgetMs = 50;
    void DeviceIONotify(kDeviceIOs kind, FBDeviceNotifyInfo& info) override;
    void RecordingInitAnimation(FBAnimationNode* node) override;
    void RecordingDoneAnimation(FBAnimationNode* node) override;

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
    // Try to take the lock until now + 100 ms; true when it is held.
    bool _timedLock(const char* name);

    // Calls from the client bridge (with the lock held).
    void clientConnected() {}
    void clientDisconnected();
    void setAnimationData(const KVRNClass::AnimationData& data);
    void streamingChanged();
    void retrievingChanged();
    void attachJointRequested(const BtStr& joint, const BtStr& model);
    void setJointPropertyRequested(const KVRNClass::JointPropertyValue& value);
    void frameReceived(int frame_id, const std::vector<float>& values,
                       const KVRNClass::Timecode& timecode);

    // Characters for the layout (with the lock held).
    void getCharInfos(BtDArray<CharInfo>* infos);
    void uiGetCharInfos(BtDArray<CharInfo>* infos);
    void attachCharModel(int k);
    void detachCharModel(int k);
    void createCharModel(int k);
    void retrieve();

    // UI idle: registered with the host's UI-idle event.
    void OnUIIdle(HISender sender, HKEvent event);
    // Scene change: registered with the scene's change event.
    void EventSceneChange(HISender sender, HKEvent event);
    // The report of the last keying pass, live or retrieval; invalid before the first.
    const TakeReport& TEST_takeReport() const { return _take_report; }

    // Rebinds the character whose "Attached Object " property is plug after the
    // user connected (action 4) or disconnected (10) a model there.
    void _handlePlugChange(FBPlug& plug, FBConnectionAction action);

    // The timecode rate of the process: read once from BRELT_KVRNTC_RATE.
    static double TCRate();

    // ---- internal operations ----
    // Bridge and UI idle.
    void _applyAnimationData(const KVRNClass::AnimationData& data);
    void _handleClientDisconnected();
    void _updateDeviceInfo();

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
    int _findJoint(FBModel* model);

    // Nodes and skeletons.
    void _createAnimationNodes();
    void _destroyAnimationNodes();
    FBModel* _createSkeleton(int k);
    FBModel* _createModel(FBModel* parent, int joint, const BtStr& model_prefix,
                          const BtStr& char_prefix);
    void _createChildModels(FBModel* parent, int joint, const BtStr& model_prefix,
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
    void _bindCharToModel(int k, FBModel* model);
    void _bindJointToModel(int joint, FBModel* model, const BtStr& char_prefix);
    void _bindChildJointsToModel(int joint, FBModel* model, const BtStr& char_prefix);
    void _detachAll();

    // Timecode.
    void _createStandardProperties();
    void _destroyStandardProperties();
    void _updateStandardProperties(FBEvaluateInfo* info);
    FBPropertyAnimatable* _rootTimecodeProperty(int joint);
    void _connectRootTimecode(int joint);
    void _disconnectRootTimecode(int joint);

    // Server requests, joint properties and attached objects.
    void _handleAttachmentRequest(const AttachmentRequest& request);
    void _handleJointPropertyRequest(const KVRNClass::JointPropertyValue& request);
    void setJointPropertyValue(const BtStr& joint, const BtStr& name, const BtStr& value);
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
    void _adaptiveEvaluation(FBEvaluateInfo* info);
    std::vector<float> _interpolateValues(const std::vector<float>& a, const std::vector<float>& b,
                                          double w);

    // ---- state, in declaration order ----
    KVRNDeviceClient* _client = nullptr;  // owned
    DeviceLock* _mutex = nullptr;         // owned
    bool _chars_changed = false;
    FBConfigFile* _config_file = nullptr;  // owned
    FBProperty* _attached_objects_property = nullptr;
    FBProperty* _spectator_mode_property = nullptr;
    BtStr _server_addr;
    float _world_scale = 1.0f;
    bool _recording_applied = false;
    bool _record_mark_sent = false;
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
    std::vector<FBProperty*> _attached_object_properties;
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
    FBProperty* _take_report_property = nullptr;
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
    FBAnimationNode* _frame_node = nullptr;
    FBAnimationNode* _tc_hour_node = nullptr;
    FBAnimationNode* _tc_minute_node = nullptr;
    FBAnimationNode* _tc_second_node = nullptr;
    FBAnimationNode* _tc_frame_node = nullptr;
    FBAnimationNode* _timecode_node = nullptr;
    FBReferenceTime _reference_time;
    int _reference_time_index = 0;
    FBAnimationNode* _dummy_node = nullptr;
    FBTime _io_time;
    FBPlayerControl _player_control;

    // Built with the joint table: the character roots, in description order. Both
    // character numberings use it, so they agree for every description.
    std::vector<int> _char_roots;
};

#endif
