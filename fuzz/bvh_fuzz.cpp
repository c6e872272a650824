// Any bytes must either parse or fail with a located message; whatever parses
// must survive the writer, a second read and forward kinematics.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bvh/bvh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    bvh::Clip clip;
    std::string error;
    if (!bvh::ReadString(text, &clip, &error, "f")) {
        if (error.rfind("f:", 0) != 0) {
            std::abort();
        }
        return 0;
    }
    if (!bvh::Validate(clip).empty()) {
        std::abort();
    }
    bvh::Clip again;
    if (!bvh::ReadString(bvh::WriteString(clip), &again, &error) ||
        again.joints.size() != clip.joints.size() || again.frames.size() != clip.frames.size()) {
        std::abort();
    }
    if (clip.frameCount() > 0) {
        bvh::WorldPositions(clip, clip.frameCount() - 1);
    }
    bvh::Height(clip);
    return 0;
}
