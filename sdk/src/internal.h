// Shared state and helpers of the SDK layer's implementation.
#ifndef KVRN_SDK_SRC_INTERNAL_H
#define KVRN_SDK_SRC_INTERNAL_H

#include <fbsdk/fbsdk.h>
#include <fbsdk/host.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace HostSDK {

// The one lock of the layer's data. Never held while plug-in code runs.
std::recursive_mutex& SdkLock();
typedef std::lock_guard<std::recursive_mutex> SdkGuard;

struct RefTimeEntry {
    std::string name;
    FBTime reference;
    FBTime system;
};

struct SdkState {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Scene
    FBScene* scene = nullptr;
    bool buildingScene = false;
    // Imports under way: while one builds models, evaluations leave the scene alone (the
    // host's own import would have them wait, not race for every step of it).
    std::atomic<int> imports{0};
    std::vector<FBModel*> models;
    std::vector<FBDevice*> devices;
    std::vector<FBTake*> takes;
    FBTake* currentTake = nullptr;
    FBPropertyEventUIIdle uiIdle;
    // Transport: local time is base + elapsed since playStart while playing.
    bool playing = false;
    bool recording = false;
    FBTime localBase;
    std::chrono::steady_clock::time_point playStart;
    // Reference times
    std::map<int, RefTimeEntry> refs;
    int nextRef = 1;
    // Registry
    std::vector<FBRegistration> registry;
    std::vector<FBLibrary*> libraries;
    // Configuration
    std::string configDir;
    long faultBytes = -1;
    void (*fault)() = nullptr;
    std::function<void(const std::string&)> configErrorHandler;
};
SdkState& S();

FBScene* TheScene();
FBTake* CurrentTake();
FBTime CurrentLocalTime();
FBTime CurrentSystemTime();

// Native value layout of property types.
int NativeSize(FBPropertyType type);
int Dimension(FBPropertyType type);
// Data dimension of an animation node data type name.
int NodeDimension(const char* dataType);

// Property value written by evaluation: no notification.
void SetDoublesQuiet(FBProperty* property, const double* values);

// Rotation helpers (degrees, column vectors).
FBMatrix EulerMatrix(const double degrees[3], int order);
void EulerAngles(const FBMatrix& m, int order, double out[3]);
FBMatrix TranslationMatrix(const double t[3]);

std::string JsonEscape(const std::string& text);

}  // namespace HostSDK

#endif  // KVRN_SDK_SRC_INTERNAL_H
