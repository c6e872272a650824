// KVRNDevice: the timecode outputs, the reference time and the timecode rate.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"

using namespace HostSDK;

namespace {

// Shared by every device of the process; 0 until a recognised name was read.
std::atomic<double> g_tc_rate{0.0};
// Whether the rate's name was "NTSC_DROP": its timecodes count drop-frame.
std::atomic<bool> g_tc_drop{false};
// Held only while the rate is being determined; once it is known, readers need just the atomic.
std::mutex g_tc_rate_mutex;

// Frames are left out because the Timecode node receives them as a separate value. 01:02:03 gives
// 3600 + 120 + 3 = 3723.
double TimecodeSeconds(const KVRNClass::Timecode& tc) {
    return static_cast<double>(tc.hours) * 60.0 * 60.0 + static_cast<double>(tc.minutes * 60) +
           static_cast<double>(tc.seconds);
}

}  // namespace

// Returns 0 as long as the configured name is not recognised, so callers must cope with a rate of
// 0.
double KVRNDevice::TCRate() {
    double rate = g_tc_rate.load(std::memory_order_acquire);
    if (rate != 0) {
        return rate;
    }
    // Callers that find no rate yet determine it one at a time; the first
    // recognised name is published for everyone.
    std::lock_guard<std::mutex> guard(g_tc_rate_mutex);
    // Another thread may have published the rate while this one waited for the lock.
    rate = g_tc_rate.load(std::memory_order_acquire);
    if (rate != 0) {
        return rate;
    }
    char name[128];
    std::memset(name, 0, sizeof name);
    const char* env = std::getenv("BRELT_KVRNTC_RATE");
    // At most 127 characters are copied into the zeroed buffer, so the name stays terminated
    // however long the variable is.
    std::strncpy(name, env != nullptr ? env : "NTSC_FULL", sizeof name - 1);
    struct Entry {
        const char* name;
        float rate;
    };
    const Entry table[] = {
        {"NTSC_FULL", FBTimeCode::NTSC_FULL}, {"NTSC_DROP", FBTimeCode::NTSC_DROP},
        {"FILM_24", FBTimeCode::FILM_24},     {"FILM_23976", FBTimeCode::FILM_23976},
        {"FRAMES_30", FBTimeCode::FRAMES_30}, {"FRAMES_5994", FBTimeCode::FRAMES_5994},
        {"PAL_25", FBTimeCode::PAL_25},       {"MPAL_30", FBTimeCode::MPAL_30},
    };
    for (const Entry& e : table) {
        // Compares only the length of the table's name, so "PAL_25 " with trailing text still
        // selects PAL_25. No name in the table begins another, so the order of the entries does
        // not matter.
        if (std::strncmp(name, e.name, std::strlen(e.name)) == 0) {
            rate = static_cast<double>(e.rate);
            // Relaxed is enough here, because the release store of the rate below makes this write
            // visible to a reader that acquires that rate.
            g_tc_drop.store(std::strcmp(e.name, "NTSC_DROP") == 0, std::memory_order_relaxed);
            break;
        }
    }
    // An unrecognised name stores 0 again, which leaves the rate open for the next call.
    g_tc_rate.store(rate, std::memory_order_release);
    std::printf("Timecode rate set to %6.03f (%s)\n", rate, name);
    std::fflush(stdout);
    return rate;
}

void KVRNDevice::_createStandardProperties() {
    _frame_node = AnimationNodeOutCreate(0, "Frame", "Integer", true, nullptr, nullptr, false);
    _tc_hour_node = AnimationNodeOutCreate(0, "TCHour", "Integer", true, nullptr, nullptr, false);
    _tc_minute_node =
        AnimationNodeOutCreate(0, "TCMinute", "Integer", true, nullptr, nullptr, false);
    _tc_second_node =
        AnimationNodeOutCreate(0, "TCSecond", "Integer", true, nullptr, nullptr, false);
    _tc_frame_node = AnimationNodeOutCreate(0, "TCFrame", "Integer", true, nullptr, nullptr, false);
    _timecode_node =
        AnimationNodeOutCreate(0, "Timecode", "TimeCode", true, nullptr, nullptr, false);
}

void KVRNDevice::_destroyStandardProperties() {
    FBAnimationNode** nodes[] = {&_frame_node,     &_tc_hour_node,  &_tc_minute_node,
                                 &_tc_second_node, &_tc_frame_node, &_timecode_node};
    // The array holds the addresses of the members, so the members themselves are reset and a
    // second call finds nothing to destroy.
    for (FBAnimationNode** node : nodes) {
        if (*node != nullptr) {
            AnimationNodeDestroy(*node);
            *node = nullptr;
        }
    }
}

void KVRNDevice::_updateStandardProperties(FBEvaluateInfo* info) {
    double frame = _frame_id;
    double h = _timecode.hours, m = _timecode.minutes, s = _timecode.seconds, f = _timecode.frames;
    // This one test stands for all six nodes, so they have to be created and destroyed together.
    if (_frame_node != nullptr) {
        _frame_node->WriteData(&frame, info);
        _tc_hour_node->WriteData(&h, info);
        _tc_minute_node->WriteData(&m, info);
        _tc_second_node->WriteData(&s, info);
        _tc_frame_node->WriteData(&f, info);
        // The node takes three values: whole seconds, the frame within the second, and the rate.
        // 00:01:10 with frame 12 is written as 70, 12 and the rate.
        double value[3] = {TimecodeSeconds(_timecode), f, TCRate()};
        _timecode_node->WriteData(value, info);
    }
    // Asked again rather than reused: while the name is unrecognised every
    // question reads the variable and says so.
    FBTimeCode timecode(static_cast<float>(TCRate()));
    // Published before the rate, so it is current once the rate is known.
    timecode.SetDropFrame(g_tc_drop.load(std::memory_order_relaxed));
    // Runs even when there are no output nodes, so the reference time keeps pairing the latest
    // timecode with the system time.
    timecode.SetTimeCode(_timecode.hours, _timecode.minutes, _timecode.seconds,
                         static_cast<float>(_timecode.frames));
    FBTime system_time = FBSystem::TheOne().SystemTime;
    _reference_time.SetTime(_reference_time_index, timecode.GetTime(), system_time);
}

// Gives null for an index out of range, an unbound joint, or a model whose "master" property is
// missing or cannot be animated; both callers then do nothing.
FBPropertyAnimatable* KVRNDevice::_rootTimecodeProperty(int joint) {
    if (joint < 0 || joint >= static_cast<int>(_joint_infos.size()) ||
        _joint_infos[joint].model == nullptr) {
        return nullptr;
    }
    FBProperty* p = _joint_infos[joint].model->PropertyList.Find("master");
    if (p == nullptr || !p->IsAnimatable()) {
        return nullptr;
    }
    return FBGetFBObject(p->GetHIObject());
}

void KVRNDevice::_connectRootTimecode(int joint) {
    FBPropertyAnimatable* p = _rootTimecodeProperty(joint);
    if (p == nullptr || _timecode_node == nullptr) {
        return;
    }
    // A property has an animation node to connect to only once it is animated.
    if (!p->IsAnimated()) {
        p->SetAnimated(true, false);
    }
    FBAnimationNode* node = p->GetAnimationNode();
    if (node != nullptr) {
        node->ConnectSrc(_timecode_node);
    }
}

// Finds the property through the joint's current model, so it has to run before that model is
// cleared or replaced in the table. The property itself stays animated.
void KVRNDevice::_disconnectRootTimecode(int joint) {
    FBPropertyAnimatable* p = _rootTimecodeProperty(joint);
    if (p == nullptr || !p->IsAnimated() || _timecode_node == nullptr) {
        return;
    }
    FBAnimationNode* node = p->GetAnimationNode();
    if (node != nullptr) {
        node->DisconnectSrc(_timecode_node);
    }
}
