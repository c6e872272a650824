// The device tests' host: the real plug-in, loaded into the real host layer,
// connected to an in-process server on loopback. Every wait is a bounded loop
// over the host's passes and the server's loop.
#ifndef KVRN_DEVICE_DEVICE_TEST_HARNESS_H
#define KVRN_DEVICE_DEVICE_TEST_HARNESS_H

#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "device/device_test_server.h"
#include "device/devicekvrn_device.h"
#include "testing/temp_dir.h"

namespace devtest {

// The host with the plug-in loaded (once per process) and a fresh configuration
// folder per harness, so that settings from one test never reach another.
class DeviceHarness {
  public:
    DeviceHarness();
    ~DeviceHarness();
    DeviceHarness(const DeviceHarness&) = delete;
    DeviceHarness& operator=(const DeviceHarness&) = delete;

    // Creates the device through the host's registry ("Boxes/Devices").
    KVRNDevice* create();
    // Destroys the device the way the host does.
    void destroy();
    KVRNDevice* device() const { return _device; }

    // Writes a setting into "@devicekvrn" before the device is created.
    void presetConfig(const char* key, const char* value);
    // The device's configuration file value, or "" when absent (read afresh).
    std::string configValue(const char* key);

    // Host passes.
    bool operation(HostSDK::kDeviceOperations op);
    void ioPass(HostSDK::kDeviceIOs kind = HostSDK::kIOPlayModeRead);
    void uiIdle();
    void evaluate(double local_seconds = 0);

    // The host's own threads: input/output and evaluation.
    void startThreads(double evaluation_rate_hz = 60.0);
    // The host itself, for what the passes above do not cover.
    HostSDK::FBHost& host();
    void stopThreads();
    long long ioPassCount() const;
    long long evaluationCount() const;

    // Listens, points the device at the server and starts it; waits until the
    // greeting (with the server's description, if any) has been applied.
    bool connect();
    // Runs server, input/output pass and UI idle until pred holds (bounded).
    bool pumpUntil(const std::function<bool()>& pred, int timeout_ms = 5000);
    // Serves description, has the server send it to the connected device, and
    // waits until the device's table has been rebuilt for it.
    bool serve(const KVRNClass::AnimationData& description);
    // Sends one frame and waits until the device has read it.
    bool sendFrame(int frame_id, const std::vector<float>& values,
                   KVRNClass::Timecode tc = KVRNClass::Timecode());

    TestServer server;

  private:
    KVRNDevice* _device = nullptr;
    kvrntest::TempDir _config_dir{"kvrn-device-test"};
};

// The device's output node of that name, as the host lists them ("Frame",
// "Timecode", "TCHour", ..., "dummy", "<joint> Trans"); null when it has none.
inline HostSDK::FBAnimationNode* OutputNode(HostSDK::FBDevice* device, const char* name) {
    if (device == nullptr) {
        return nullptr;
    }
    for (HostSDK::FBAnimationNode* n : device->GetOutputNodes()) {
        if (n->Name.AsString() == name) {
            return n;
        }
    }
    return nullptr;
}

// The function curve of node, or of its child node child (for example 0..2 for
// the X, Y and Z of a vector node); null when there is none.
inline HostSDK::FBFCurve* CurveOf(HostSDK::FBAnimationNode* node, int child = -1) {
    if (node == nullptr) {
        return nullptr;
    }
    HostSDK::FBAnimationNode* n = child < 0 ? node : node->Nodes[child];
    return n != nullptr ? n->GetFCurve() : nullptr;
}

// Waits until pred holds; pred is checked at most every millisecond (bounded).
bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 5000);

}  // namespace devtest

#endif  // KVRN_DEVICE_DEVICE_TEST_HARNESS_H
