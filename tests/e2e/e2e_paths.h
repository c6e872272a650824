// Where the whole-process tests find the programs, the plug-in and the sample clip.
#ifndef KVRN_TESTS_E2E_E2E_PATHS_H
#define KVRN_TESTS_E2E_E2E_PATHS_H

#include <gtest/gtest.h>

#include <string>

#include "bvh/bvh.h"

namespace kvrntest {

inline const std::string kServe = std::string(KVRN_BIN_DIR) + "/kvrn-serve";
inline const std::string kHost = std::string(KVRN_BIN_DIR) + "/kvrn-host";
inline const std::string kBvhTool = std::string(KVRN_BIN_DIR) + "/kvrn-bvh";
inline const std::string kView = std::string(KVRN_BIN_DIR) + "/kvrn-view";
inline const std::string kPlugin = std::string(KVRN_LIB_DIR) + "/libdevicekvrn.so";
inline const std::string kSample = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";

// The sample clip, read once.
inline const bvh::Clip& Sample() {
    static bvh::Clip clip = [] {
        bvh::Clip c;
        std::string error;
        if (!bvh::ReadFile(kSample, &c, &error)) {
            ADD_FAILURE() << error;
        }
        return c;
    }();
    return clip;
}

}  // namespace kvrntest

#endif
