// Helpers shared by the host layer's tests.
#ifndef KVRN_SDK_TESTS_SDK_TEST_UTIL_H
#define KVRN_SDK_TESTS_SDK_TEST_UTIL_H

#include <fbsdk/fbsdk.h>
#include <fbsdk/host.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace sdktest {

// Waits for cond with a deadline; true when it held in time.
inline bool WaitFor(const std::function<bool()>& cond, double seconds,
                    const std::function<void()>& between = nullptr) {
    // A steady clock, so setting the system time does not move the deadline. The limit is cut to
    // whole milliseconds: 0.05 s becomes 50.
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        // Runs on the caller's thread, and only after a check that failed.
        if (between) {
            between();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, since the condition may have come true during the final sleep.
    return cond();
}

inline int IntProperty(HostSDK::FBComponent* c, const char* name) {
    HostSDK::FBProperty* p = c->PropertyList.Find(name);
    if (p == nullptr) {
        // A missing property gives -1, so a wait for a count to be reached cannot pass by mistake.
        return -1;
    }
    // Room for one number only, so the property must hold a single value.
    double v = 0;
    p->GetDoubles(&v);
    return static_cast<int>(v);
}

inline std::string TestPluginPath() {
    return std::string(KVRN_LIB_DIR) + "/libkvrn_test_plugin.so";
}

}  // namespace sdktest

#endif  // KVRN_SDK_TESTS_SDK_TEST_UTIL_H
