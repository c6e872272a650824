// KVRNDevice: stream health, its read-only properties, and reconnecting by
// itself while started.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"
#include "net/btsocket.h"

using namespace HostSDK;

namespace {

// The read-only properties, in creation order; the index is the slot in
// _health_properties.
enum HealthProperty {
    kStateProperty,
    kStatusProperty,
    kAddressProperty,
    kTimeInStateProperty,
    kFramesReceivedProperty,
    kRateProperty,
    kLostProperty,
    kDuplicatesProperty,
    kOutOfOrderProperty,
    kConnectionsLostProperty,
    kLastIdProperty,
    kLastTimecodeProperty,
    kAgeProperty,
    kJitterMedianProperty,
    kJitterP99Property,
    kEventCountProperty,
    kEventLogProperty,
    kHealthPropertyCount
};

struct HealthPropertyEntry {
    const char* name;
    FBPropertyType type;
    const char* data_type;
};

// Row order must match HealthProperty, because _refreshHealthProperties picks each property by
// enum slot and writes it with the setter for that row's type. A row left out would still compile:
// the tail of the array would be zero-filled, with a null name.
const HealthPropertyEntry kHealthProperties[kHealthPropertyCount] = {
    {"Connection State", kFBPT_charptr, "String"},
    {"Connection Status", kFBPT_charptr, "String"},
    {"Connection Address", kFBPT_charptr, "String"},
    {"Time In State", kFBPT_double, "Number"},
    {"Frames Received", kFBPT_int, "Integer"},
    {"Samples Per Second", kFBPT_double, "Number"},
    {"Frames Lost", kFBPT_int, "Integer"},
    {"Duplicate Frames", kFBPT_int, "Integer"},
    {"Out Of Order Frames", kFBPT_int, "Integer"},
    {"Connections Lost", kFBPT_int, "Integer"},
    {"Last Frame Id", kFBPT_int, "Integer"},
    {"Last Timecode", kFBPT_charptr, "String"},
    {"Last Frame Age", kFBPT_double, "Number"},
    {"Jitter Median", kFBPT_double, "Number"},
    {"Jitter P99", kFBPT_double, "Number"},
    {"Connection Events", kFBPT_int, "Integer"},
    {"Connection Event Log", kFBPT_charptr, "String"},
};

// SetData takes the address of an int, so the 64-bit counters are capped first: 3000000000 is
// shown as 2147483647 instead of wrapping to a negative number. There is no lower cap.
void SetInt(FBProperty* p, long long value) {
    int v = static_cast<int>(std::min<long long>(value, 0x7fffffff));
    p->SetData(&v);
}

void SetDouble(FBProperty* p, double value) {
    p->SetData(&value);
}

void SetText(FBProperty* p, const std::string& text) {
    if (p->AsString() != text.c_str()) {
        p->SetString(text.c_str());
    }
}

}  // namespace

// Joints and transforms are compared position by position, so the same joints listed in another
// order count as a different skeleton.
bool KVRNSameSkeleton(const KVRNClass::AnimationData& a, const KVRNClass::AnimationData& b) {
    if (a.channel_count != b.channel_count || a.joints.size() != b.joints.size()) {
        return false;
    }
    for (size_t i = 0; i < a.joints.size(); ++i) {
        const KVRNClass::JointData& x = a.joints[i];
        const KVRNClass::JointData& y = b.joints[i];
        // The transform counts must be compared here, before the loop below indexes y.transforms
        // with positions taken from x.
        if (x.name != y.name || x.parent_name != y.parent_name ||
            x.rotation_order != y.rotation_order || x.rest_offset != y.rest_offset ||
            x.rest_rotation != y.rest_rotation || x.transforms.size() != y.transforms.size()) {
            return false;
        }
        for (size_t t = 0; t < x.transforms.size(); ++t) {
            if (x.transforms[t].type != y.transforms[t].type ||
                x.transforms[t].axis != y.transforms[t].axis ||
                x.transforms[t].channel != y.transforms[t].channel) {
                return false;
            }
        }
    }
    return true;
}

// Seconds on a monotonic clock, which does not jump when the system time is changed. The origin is
// arbitrary: only differences mean anything, and _next_attempt must be compared with values from
// this clock alone.
double KVRNDevice::_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string KVRNDevice::statusLine() {
    return _health.statusLine(_now());
}

// Derives the state afresh from _started, the client's flags and _reconnecting. Stopped wins over
// everything, even a client that is still connected.
void KVRNDevice::_syncHealthState(double now) {
    KVRNStreamHealth::State state;
    if (!_started) {
        state = KVRNStreamHealth::kStopped;
    } else if (_client->isConnected()) {
        // The order decides when several flags hold: a client that is both streaming and online is
        // reported as streaming.
        state = _client->isRetrieving()  ? KVRNStreamHealth::kRetrieving
                : _client->isStreaming() ? KVRNStreamHealth::kStreaming
                : _client->isOnLine()    ? KVRNStreamHealth::kOnLine
                                         : KVRNStreamHealth::kConnected;
    } else {
        state = _reconnecting ? KVRNStreamHealth::kReconnecting : KVRNStreamHealth::kConnecting;
    }
    _health.setState(state, now);
}

// Uses the current delay for this wait and doubles it for the next, up to kMaxRetryDelay: a 2 s
// wait is followed by one of 4 s if the cap allows. clientConnected resets the delay.
void KVRNDevice::_scheduleRetry(double now) {
    _reconnecting = true;
    _next_attempt = now + _retry_delay;
    std::cerr << "Reconnecting to " << _server_addr << " in " << _retry_delay << " s\n";
    _retry_delay = std::min(_retry_delay * 2, kMaxRetryDelay);
}

// Starts at most one attempt per call, and none before _next_attempt or while the client is
// active.
void KVRNDevice::_serviceReconnect(double now) {
    if (!_started || !_reconnecting || _client->_active || now < _next_attempt) {
        return;
    }
    // The address may have been changed meanwhile: the new one is tried
    // (looked up here, once, when it is a name). A name that did not resolve
    // is looked up again by each attempt.
    _health.setAddress(_server_addr);
    if (_resolved_for != _server_addr) {
        _resolved_for = _server_addr;
        // Cleared before the lookup so that a failed one cannot leave the former server's address
        // in use.
        _resolved_addr.clear();
        BtResolveHostPort(_server_addr, KVRNConnection::kDefaultPort, &_resolved_addr);
    }
    ++_connect_attempts;
    const char* target =
        _resolved_addr.empty() ? static_cast<const char*>(_server_addr) : _resolved_addr.c_str();
    // Success here only means that the attempt has begun. _active then keeps the guard above from
    // starting a second one, and _reconnecting stays set until clientConnected clears it.
    if (_client->beginConnect(target)) {
        _client->_active = true;
    } else {
        // A malformed or unknown address: tried again at the capped interval,
        // since the user may correct it or the name may come to resolve.
        _scheduleRetry(now);
    }
}

// ---- calls from the bridge ----

void KVRNDevice::clientConnected() {
    _retry_delay = kFirstRetryDelay;
    _health.connectionMade();
    _reconnecting = false;
    _syncHealthState(_now());
}

// Ignored once stopped, so a late failure cannot restart the retries. Scheduling comes before the
// sync because it sets _reconnecting, which turns the reported state from connecting to
// reconnecting.
void KVRNDevice::clientConnectFailed() {
    if (_started) {
        _scheduleRetry(_now());
        _syncHealthState(_now());
    }
}

// Reports one binding per character, that of its root joint. Characters without a root or with an
// unbound one are passed over, and spectator mode reports nothing.
void KVRNDevice::_reportBindings() {
    if (_spectator_mode_enabled) {
        return;
    }
    for (int k = 0; k < _charCount(); ++k) {
        int root = _charRootJoint(k);
        if (root >= 0 && _joint_infos[root].model != nullptr) {
            _client->jointAttached(_animation_data.joints[root].name,
                                   HostFullName(_joint_infos[root].model).toStdString());
        }
    }
}

// ---- properties ----

void KVRNDevice::_createHealthProperties() {
    _health_properties.clear();
    for (const HealthPropertyEntry& entry : kHealthProperties) {
        FBProperty* p =
            PropertyCreate(entry.name, entry.type, entry.data_type, false, false, nullptr);
        if (p != nullptr) {
            p->SetReadOnly(true);
        }
        // A failed creation is stored as null too; skipping it would shift every later property
        // out of its enum slot.
        _health_properties.push_back(p);
    }
    _refreshHealthProperties();
}

void KVRNDevice::_destroyHealthProperties() {
    for (FBProperty* p : _health_properties) {
        if (p != nullptr) {
            PropertyRemove(p);
        }
    }
    // Emptying the list makes a later refresh return at its size check instead of using removed
    // properties.
    _health_properties.clear();
}

// All or nothing: if the list is not complete or one slot is null, no property is written and
// Online is left alone too.
void KVRNDevice::_refreshHealthProperties() {
    if (_health_properties.size() != kHealthPropertyCount) {
        return;
    }
    for (FBProperty* p : _health_properties) {
        if (p == nullptr) {
            return;
        }
    }
    // One time value serves the whole pass, so the state, its duration, the rate and the ages
    // agree with each other.
    double now = _now();
    _syncHealthState(now);
    const KVRNStreamHealth& h = _health;
    FBProperty* const* p = _health_properties.data();
    SetText(p[kStateProperty], KVRNStreamHealth::stateName(h.state()));
    SetText(p[kStatusProperty], h.statusLine(now));
    SetText(p[kAddressProperty], h.address());
    SetDouble(p[kTimeInStateProperty], h.timeInState(now));
    SetInt(p[kFramesReceivedProperty], h.framesReceived());
    SetDouble(p[kRateProperty], h.rate(now));
    SetInt(p[kLostProperty], h.framesLost());
    SetInt(p[kDuplicatesProperty], h.duplicates());
    SetInt(p[kOutOfOrderProperty], h.outOfOrder());
    SetInt(p[kConnectionsLostProperty], h.connectionsLost());
    SetInt(p[kLastIdProperty], h.hasFrame() ? h.lastFrameId() : 0);
    SetText(p[kLastTimecodeProperty], KVRNFormatTimecode(h.lastTimecode()));
    SetDouble(p[kAgeProperty], h.lastFrameAge(now));
    double median = 0, p99 = 0;
    h.jitter(now, &median, &p99);
    SetDouble(p[kJitterMedianProperty], median);
    SetDouble(p[kJitterP99Property], p99);
    SetInt(p[kEventCountProperty], h.eventCount());
    std::ostringstream log;
    // Events are numbered from 1 and only the newest kEventCapacity are listed. With a capacity of
    // 64 and 70 events, the log would run from 7 to 70; with no events the loop does not run.
    for (long long n =
             std::max<long long>(1, h.eventCount() - KVRNStreamHealth::kEventCapacity + 1);
         n <= h.eventCount(); ++n) {
        const char* text = h.event(n);
        if (text != nullptr) {
            log << n << " " << text << "\n";
        }
    }
    SetText(p[kEventLogProperty], log.str());
    // The host's own online flag follows the stream.
    bool online = h.state() == KVRNStreamHealth::kStreaming;
    // Online is assigned only when it changes, not on every refresh. Retrieving or merely being
    // connected counts as offline here.
    if (static_cast<bool>(Online) != online) {
        Online = online;
    }
}
