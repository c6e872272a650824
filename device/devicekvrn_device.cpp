// KVRNDevice: lifecycle, settings, device operations and the lock.
#include "device/devicekvrn_device.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

#include "base/btversion.h"
#include "net/btsocket.h"

using namespace HostSDK;

namespace {

// Sets the device up and tears it down, keeps its settings in a configuration file, and carries
// out the host's start, stop and reset operations under one recursive lock. FBCreate builds the
// state the other methods rely on, starting with the lock, and FBDestroy releases it. Start only
// begins a connection, which the input/output passes carry on, while Stop clears the started flag
// before disconnecting so that the close is not taken for a loss. Setters write each change to the
// configuration at once, and FBCreate reads it back.
const char* const kConfigName = "@devicekvrn";
const char* const kSection = "Main";
// Number of slots in _recent_frames; a slot is null until a frame is stored in it.
const int kRecentFrameCount = 5;

}  // namespace

int KVRNDevice::TypeInfo = 0;

// ---- DeviceLock ----

DeviceLock::DeviceLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that holds the lock can take it again, as when a method called under
    // DeviceOperation locks for itself. Each lock needs its own unlock before another thread can
    // enter.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

DeviceLock::~DeviceLock() {
    pthread_mutex_destroy(&mutex);
}

void KVRNDevice::lock(const char* name, bool verbose) {
    if (verbose && name != nullptr) {
        std::cerr << "locking " << name << "\n";
    }
    int rc = pthread_mutex_lock(&_mutex->mutex);
    if (verbose && name != nullptr) {
        std::cerr << (rc == 0 ? "locked: " : "  lock failed: ") << name << "\n";
    }
    // Written once the mutex is held, so the name is guarded by the lock it describes. A nested
    // lock replaces the outer name.
    _mutex->owner_name = name != nullptr ? name : "";
}

void KVRNDevice::unlock(bool verbose) {
    if (verbose && !_mutex->owner_name.empty()) {
        std::cerr << "unlocked: " << _mutex->owner_name << "\n";
    }
    // Cleared before the release: afterwards another thread may hold the lock and have written its
    // own name.
    _mutex->owner_name.clear();
    int rc = pthread_mutex_unlock(&_mutex->mutex);
    if (rc != 0 && verbose) {
        std::cerr << " - lock unsuccessful!\n";
    }
}

void KVRNDevice::uiLock(const char* name, bool verbose) {
    // Raised before waiting, so the flag covers the time the UI thread waits for the lock as well
    // as the time it holds it.
    _ui_active = true;
    lock(name, verbose);
}

void KVRNDevice::uiUnlock() {
    _mutex->owner_name.clear();
    pthread_mutex_unlock(&_mutex->mutex);
    _ui_active = false;
}

// Returns false on a timeout without touching the owner name, which still belongs to the holder.
// The caller must unlock only after true.
bool KVRNDevice::_timedLock(const char* name) {
    timespec deadline;
    // pthread_mutex_timedlock takes an absolute time on the realtime clock, not a duration.
    clock_gettime(CLOCK_REALTIME, &deadline);
    // The input/output pass gives up on the lock after 100 ms.
    deadline.tv_nsec += 100 * 1000 * 1000;
    // Nanoseconds must stay below one second or the call rejects the deadline. For example,
    // 950000000 + 100000000 = 1050000000 becomes one more second and 50000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_mutex_timedlock(&_mutex->mutex, &deadline) != 0) {
        return false;
    }
    _mutex->owner_name = name;
    return true;
}

// ---- construction ----

KVRNDevice::KVRNDevice(const char* name) : FBDevice(name, nullptr) {}

KVRNDevice::~KVRNDevice() = default;

const char* KVRNDevice::ClassName() {
    return "KVRNDevice";
}

int KVRNDevice::GetTypeId() {
    return TypeInfo;
}

bool KVRNDevice::Is(int type_id) {
    if (type_id == TypeInfo || type_id == FBDevice::TypeInfo || type_id == FBBox::TypeInfo) {
        // The device answers to its own id and to those of its device and box bases; other ids are
        // left to FBComponent.
        return true;
    }
    return FBComponent::Is(type_id);
}

void KVRNDevice::FBDelete() {
    FBDevice::FBDelete();
}

bool KVRNDevice::FBCreate() {
    // Comes first because every lock method dereferences it.
    _mutex = new DeviceLock();
    SamplingMode = static_cast<FBDeviceSamplingMode>(3);

    _chars_changed = true;
    _frame_id = 0;
    // 0xFF lies outside the range of every timecode field, so this cannot be mistaken for a real
    // stamp.
    _timecode.hours = _timecode.minutes = _timecode.seconds = _timecode.frames = 0xFF;
    _attached_objects_property = nullptr;
    _spectator_mode_property = nullptr;

    _config_file = new FBConfigFile(kConfigName, false, false);
    // A missing entry falls back to a default: empty address, scale 1, spectator mode off and,
    // further down, sampling that follows the stream. For the two switches any text except "0"
    // means on.
    const char* addr = _config_file->Get(kSection, "ServerIPAddr");
    _server_addr = addr != nullptr ? addr : "";
    const char* scale = _config_file->Get(kSection, "WorldScale");
    _world_scale = scale != nullptr ? static_cast<float>(std::strtod(scale, nullptr)) : 1.0f;
    const char* spectator = _config_file->Get(kSection, "SpectatorMode");
    _spectator_mode_enabled = spectator != nullptr && std::string(spectator) != "0";
    std::cerr << "FBCreate: _spectator_mode_enabled=" << (_spectator_mode_enabled ? 1 : 0) << "\n";

    _recording_applied = false;
    _record_mark_sent = false;
    _retrieve_requested = false;
    _animation_data_received = false;
    _disconnect_pending = false;
    _ui_active = false;
    _num_nodes_recording = 0;

    FBTime period;
    period.SetSecondDouble(kDefaultSamplingPeriod);
    SamplingPeriod = period;
    _sampling_period = kDefaultSamplingPeriod;
    _rate_window_id = 0;
    const char* follows = _config_file->Get(kSection, "SamplingFollowsStream");
    _sampling_follows_stream = follows == nullptr || std::string(follows) != "0";

    _spectator_mode_property =
        PropertyCreate("Spectator Mode", kFBPT_bool, "Bool", false, false, nullptr);
    _updateSpectatorModeProperty();
    _attached_objects_property =
        PropertyCreate("Attached Objects", kFBPT_object, "Object", false, false, nullptr);
    _take_report_property =
        PropertyCreate("Take Report", kFBPT_charptr, "String", false, false, nullptr);

    _client = new KVRNDeviceClient(this);

    _frame_node = _tc_hour_node = _tc_minute_node = nullptr;
    _tc_second_node = _tc_frame_node = _timecode_node = nullptr;
    // Must be zero before Init runs below, since Init registers the reference time only when the
    // index is zero.
    _reference_time_index = 0;
    _dummy_node = nullptr;
    _adaptive_sampling = false;

    // Frees frames left in the slots before they are overwritten, as the device owns them.
    for (StoredFrame* f : _recent_frames) {
        delete f;
    }
    _recent_frames.assign(kRecentFrameCount, nullptr);
    _last_eval_time = 0;
    _last_eval_frame = 0;

    FBSystem system;
    // Both callbacks point at this object and are removed again in FBDestroy.
    system.Scene->OnChange.Add(this, &KVRNDevice::EventSceneChange);
    system.OnUIIdle.Add(this, &KVRNDevice::OnUIIdle);

    Init();
    _clearTimeValues();
    _createStandardProperties();
    _started = false;
    _reconnecting = false;
    _kept_after_loss = false;
    _retry_delay = kFirstRetryDelay;
    _health.start(KVRNStreamHealth::kStopped, "", _now());
    _createHealthProperties();
    return true;
}

void KVRNDevice::FBDestroy() {
    _destroyHealthProperties();
    _destroyStandardProperties();
    std::cerr << "Entering FBDestroy\n";
    FBSystem system;
    // The callbacks are removed before the members they could use are deleted.
    system.Scene->OnChange.Remove(this, &KVRNDevice::EventSceneChange);
    system.OnUIIdle.Remove(this, &KVRNDevice::OnUIIdle);
    delete _client;
    _client = nullptr;
    delete _config_file;
    _config_file = nullptr;
    _joint_infos.clear();
    _char_roots.clear();
    _clearStoredFrames();
    _clearRetrievedFrames();
    // The recent frames are owned too; the design keeps them until destruction.
    for (StoredFrame*& f : _recent_frames) {
        delete f;
        // Nulling the slot keeps a later pass over the slots from freeing the same frame twice.
        f = nullptr;
    }
    // Nobody may hold or wait for the lock at this point: destroying a mutex in use is undefined.
    delete _mutex;
    _mutex = nullptr;
    std::cerr << "Leaving FBDestroy\n";
}

bool KVRNDevice::FbxStore(FBFbxObject*, kFbxObjectStore) {
    return true;
}

bool KVRNDevice::FbxRetrieve(FBFbxObject*, kFbxObjectStore) {
    return true;
}

// ---- settings ----

void KVRNDevice::setServerAddr(const char* address) {
    // Null is stored as an empty address, with which Start makes no attempt. A connection in use
    // is not touched here.
    _server_addr = address != nullptr ? address : "";
    _config_file->Set(kSection, "ServerIPAddr", _server_addr);
}

void KVRNDevice::setWorldScale(float scale) {
    _world_scale = scale;
    std::ostringstream text;
    // The stream writes six significant digits, so 0.5 is saved exactly but 0.1234567 is saved as
    // 0.123457 and reads back slightly different.
    text << static_cast<double>(scale);
    _config_file->Set(kSection, "WorldScale", text.str().c_str());
}

void KVRNDevice::setSpectatorMode(bool on) {
    _spectator_mode_enabled = on;
    _updateSpectatorModeProperty();
    _updateSpectatorModeConfig();
}

void KVRNDevice::setSamplingFollowsStream(bool on) {
    _sampling_follows_stream = on;
    _config_file->Set(kSection, "SamplingFollowsStream", on ? "1" : "0");
    // Off, or on again: the next windows measure afresh from the default.
    _rate_window_id = 0;
    _setSamplingPeriod(kDefaultSamplingPeriod);
}

void KVRNDevice::_updateSpectatorModeConfig() {
    _config_file->Set(kSection, "SpectatorMode", _spectator_mode_enabled ? "1" : "0");
}

// ---- device operations ----

bool KVRNDevice::DeviceOperation(kDeviceOperations op) {
    // Held for the whole operation, so other threads that take the lock never see a half-finished
    // start or stop.
    lock("KVRNDevice::DeviceOperation", false);
    bool result;
    switch (static_cast<int>(op)) {
        case 0:
            result = Init();
            break;
        case 1:
            result = Start();
            break;
        case 3:
            result = Stop();
            break;
        case 4:
            result = Reset();
            break;
        case 5:
            result = Done();
            break;
        default:
            result = FBDevice::DeviceOperation(op);
            break;
    }
    unlock(false);
    return result;
}

bool KVRNDevice::Init() {
    // Zero means not registered, so repeated calls, from FBCreate and then from the host, add
    // "KVRN" only once.
    if (_reference_time_index == 0) {
        _reference_time_index = _reference_time.Add("KVRN");
    }
    _updateDeviceInfo();
    return true;
}

bool KVRNDevice::Done() {
    if (_reference_time_index != 0) {
        _reference_time.Remove(_reference_time_index);
    }
    // Back to zero, so that a later Init registers the reference time again.
    _reference_time_index = 0;
    return false;
}

// True means an attempt has begun, not that the server has answered. With an empty address nothing
// is attempted and the result is false.
bool KVRNDevice::Start() {
    std::cerr << "Start()\n";
    bool result = false;
    if (_server_addr.length() > 0) {
        // The attempt goes on in the input/output passes: a host thread never
        // waits for the server. A refused attempt is retried from there too.
        _health.start(KVRNStreamHealth::kConnecting, _server_addr, _now());
        _reconnecting = false;
        _retry_delay = kFirstRetryDelay;
        // A connection in use is dropped silently by the new attempt.
        _client->_connected = false;
        // Emptied first, so an address resolved for an earlier server is not carried over.
        _resolved_addr.clear();
        _resolved_for = _server_addr;
        BtResolveHostPort(_server_addr, KVRNConnection::kDefaultPort, &_resolved_addr);
        ++_connect_attempts;
        if (_client->beginConnect(_server_addr)) {
            // Set only once the attempt is under way: _active is what makes Stop disconnect the
            // client, and _started is what makes it update the health state.
            _client->_active = true;
            _started = true;
            result = true;
        } else {
            std::cerr << "Could not attempt connection.\n";
            // Takes back the connecting state set above, as no attempt is running.
            _health.setState(KVRNStreamHealth::kStopped, _now());
        }
        _syncHealthState(_now());
    }
    _updateDeviceInfo();
    return result;
}

bool KVRNDevice::Stop() {
    std::cerr << "Stop()\n";
    // Cleared first: the close below is a stop, not a loss to recover from.
    bool was_started = _started;
    _started = false;
    _reconnecting = false;
    if (_client->_active) {
        std::cerr << "Disconnecting because the client is no longer active\n";
        _client->disconnect();
    }
    if (_kept_after_loss) {
        // The table kept for a reconnection goes the way a stop's would.
        _kept_after_loss = false;
        _disconnect_pending = true;
    }
    if (was_started) {
        _syncHealthState(_now());
    }
    _updateDeviceInfo();
    return false;
}

bool KVRNDevice::Reset() {
    // The result of Stop is ignored, since it is false on every path; the caller gets the result
    // of the new start.
    Stop();
    return Start();
}

void KVRNDevice::_updateDeviceInfo() {
    HardwareVersionInfo = KVRN_VERSION_INFO;
}
