// The device tests' host harness (see device_test_harness.h).
#include <fbsdk/host.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "device/device_test_harness.h"

using namespace HostSDK;

namespace devtest {

namespace {

// One host per process with the plug-in loaded once: the host layer's scene and
// registry are process-wide, like the real host's.
FBHost& Host() {
    // The lambda runs on the first call; later calls return the same pointer. The host is never
    // deleted, so its destructor does not run at process exit.
    static FBHost* host = [] {
        FBHost* h = new FBHost();
        std::string error;
        std::string path = std::string(KVRN_LIB_DIR) + "/libdevicekvrn.so";
        // A failed load ends the whole process, since no test could create its device without the
        // plug-in.
        if (!h->LoadPlugin(path, &error)) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
            std::abort();
        }
        return h;
    }();
    return *host;
}

}  // namespace

// Evaluates the predicate at least once, even with a time-out of 0, and once more after the
// deadline, so a condition met during the last sleep still counts.
bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The count is a second bound beside the clock: a million rounds of at least 200 microseconds
    // come to 200 s or more, so a much longer time-out can end early.
    for (int i = 0; i < 1000000; ++i) {
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
}

// Calling Host() first loads the plug-in before a test looks at the registry. The configuration
// directory belongs to this harness and must be set before create(), because the device reads its
// settings while it is created.
DeviceHarness::DeviceHarness() {
    Host();
    FBHostClearScene();
    FBHostSetConfigDirectory(_config_dir.path());
}

// The order matters: the host's threads may be using the device, so they stop before it is
// destroyed, and the scene is cleared last.
DeviceHarness::~DeviceHarness() {
    if (Host().ThreadsRunning()) {
        Host().StopThreads();
    }
    destroy();
    FBHostClearScene();
}

KVRNDevice* DeviceHarness::create() {
    std::string error;
    FBDevice* d = Host().CreateDevice("Brelt Device", "KVRN test device", &error);
    EXPECT_NE(d, nullptr) << error;
    _device = dynamic_cast<KVRNDevice*>(d);
    // A dynamic_cast can fail between two copies of a class in separate binaries. The static_cast
    // checks nothing, so it relies on both copies having the same layout.
    if (_device == nullptr && d != nullptr) {
        // The plug-in's class is a twin of the one linked into the tests.
        _device = static_cast<KVRNDevice*>(d);
    }
    return _device;
}

void DeviceHarness::destroy() {
    // Resetting the pointer lets a test destroy the device itself and the destructor call this
    // again without effect.
    if (_device != nullptr) {
        Host().DestroyDevice(_device);
        _device = nullptr;
    }
}

// Takes effect on a device created afterwards, so call it before create().
void DeviceHarness::presetConfig(const char* key, const char* value) {
    FBConfigFile file("@devicekvrn", false, false);
    file.Set("Main", key, value);
}

// A missing key and an empty value both come back as an empty string.
std::string DeviceHarness::configValue(const char* key) {
    FBConfigFile file("@devicekvrn", false, false);
    const char* v = file.Get("Main", key);
    return v != nullptr ? v : "";
}

bool DeviceHarness::operation(kDeviceOperations op) {
    return Host().DeviceOperation(_device, op);
}

void DeviceHarness::ioPass(kDeviceIOs kind) {
    // The two read kinds run the host's own pass; other kinds go straight to the device, which
    // must already exist.
    if (kind == kIOPlayModeRead || kind == kIOStopModeRead) {
        Host().RunIOPass();
        return;
    }
    FBDeviceNotifyInfo info;
    _device->DeviceIONotify(kind, info);
}

void DeviceHarness::uiIdle() {
    Host().RunUIIdle();
}

void DeviceHarness::startThreads(double evaluation_rate_hz) {
    Host().StartThreads(evaluation_rate_hz);
}

FBHost& DeviceHarness::host() {
    return Host();
}

void DeviceHarness::stopThreads() {
    Host().StopThreads();
}

long long DeviceHarness::ioPassCount() const {
    return Host().IOPassCount();
}

long long DeviceHarness::evaluationCount() const {
    return Host().EvaluationCount();
}

void DeviceHarness::evaluate(double) {
    Host().RunEvaluation();
}

bool DeviceHarness::pumpUntil(const std::function<bool()>& pred, int timeout_ms) {
    // One round runs the server, the device's read and the UI idle on the calling thread before
    // the predicate looks, so the result of all three is visible to it.
    return WaitFor(
        [&] {
            server.pump();
            ioPass();
            uiIdle();
            return pred();
        },
        timeout_ms);
}

bool DeviceHarness::connect() {
    if (!server.isListening() && !server.listen()) {
        return false;
    }
    _device->setServerAddr(server.address().c_str());
    if (!operation(kOpStart)) {
        return false;
    }
    // With a channel count of 0 the connection alone is enough. With one channel and one joint,
    // the wait also needs one joint in the device's table and the "dummy" node.
    bool want_description = server.description.channel_count > 0;
    return pumpUntil([&] {
        return _device->TEST_client()->_connected && server.clientCount() > 0 &&
               (!want_description ||
                (!_device->TEST_state().description_pending &&
                 _device->TEST_description().joints.size() == server.description.joints.size() &&
                 OutputNode(_device, "dummy") != nullptr));
    });
}

bool DeviceHarness::serve(const KVRNClass::AnimationData& description) {
    server.description = description;
    server.updateAnimationData();
    // The greeting's own description may still be on its way; wait for this one.
    return pumpUntil([&] {
        return !_device->TEST_state().description_pending &&
               _device->TEST_description().channel_count == description.channel_count &&
               _device->TEST_description().joints.size() == description.joints.size() &&
               OutputNode(_device, "dummy") != nullptr;
    });
}

bool DeviceHarness::sendFrame(int frame_id, const std::vector<float>& values,
                              KVRNClass::Timecode tc) {
    // Both ends must be streaming before the frame leaves; the wait below then ends when the
    // device holds this id. A new device already holds 0, so use a different id for the first
    // frame.
    if (!pumpUntil([&] { return server.isStreaming() && _device->TEST_client()->isStreaming(); })) {
        return false;
    }
    server.sendFrame(frame_id, values, tc);
    return pumpUntil([&] { return _device->TEST_frameId() == frame_id; });
}

}  // namespace devtest
