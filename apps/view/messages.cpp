/*
 * Builds the JSON text for the scene and for single frames, and formats timecodes. The page reads
 * these key names and matches poses to figures by position, so both must stay as the page expects.
 */
#include "apps/view/messages.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace kvrnview {

std::string SceneJson(const SceneMessage& scene) {
    nlohmann::json j;
    j["source"] = scene.source;
    j["label"] = scene.label;
    j["frames"] = scene.frames;
    j["rate"] = scene.rate;
    nlohmann::json figures = nlohmann::json::array();
    for (const Figure& f : scene.figures) {
        figures.push_back(
            {{"name", f.name}, {"joints", f.joints}, {"parents", f.parents}, {"height", f.height}});
    }
    j["figures"] = std::move(figures);
    // Names come from files and peers: replace bad UTF-8 instead of failing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FrameJson(const FrameMessage& frame) {
    nlohmann::json j;
    j["frameId"] = frame.frameId;
    j["timecode"] = frame.timecode;
    j["frame"] = frame.frame;
    j["playing"] = frame.playing;
    j["poses"] = frame.poses;
    // Without a comparison the key is left out, not sent as zero.
    if (frame.compared) {
        j["distance"] = {{"largest", frame.distance.largest},
                         {"joint", frame.distance.joint},
                         {"matched", frame.distance.matched}};
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TimecodeText(const KVRNClass::Timecode& tc) {
    if (!tc.isPresent()) {
        return "";
    }
    // Hours 1, minutes 2, seconds 3 and frames 4 give "01:02:03:04", 11 characters and the
    // terminator; snprintf cuts off anything past the buffer.
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", tc.hours, tc.minutes, tc.seconds,
                  tc.frames);
    return text;
}

}  // namespace kvrnview
