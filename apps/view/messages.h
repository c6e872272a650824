// The JSON messages the page reads: the scene (figures) and one frame (poses).
#ifndef KVRN_APPS_VIEW_MESSAGES_H
#define KVRN_APPS_VIEW_MESSAGES_H

#include <cstddef>
#include <string>
#include <vector>

#include "apps/view/skeleton.h"
#include "protocol/kvrn.h"

namespace kvrnview {

struct SceneMessage {
    std::string source;  // "stream" or "files"
    std::string label;   // the server's address, or the files' names
    std::vector<Figure> figures;
    std::size_t frames = 0;  // files: the timeline's length
    double rate = 0;         // files: frames per second of playback
};

struct FrameMessage {
    int frameId = 0;
    std::string timecode;  // "HH:MM:SS:FF", "" when absent
    long frame = -1;       // files: the frame index (from 0); -1 for a stream
    bool playing = true;
    std::vector<Pose> poses;  // one per figure, in scene order
    bool compared = false;    // two files: distance holds the largest joint distance
    PoseDistance distance;
};

std::string SceneJson(const SceneMessage& scene);
std::string FrameJson(const FrameMessage& frame);
// "HH:MM:SS:FF", or "" when TIMECODE is absent.
std::string TimecodeText(const KVRNClass::Timecode& timecode);

}  // namespace kvrnview

#endif  // KVRN_APPS_VIEW_MESSAGES_H
