// Plays BVH clips frame by frame in step, at the first clip's frame rate, into
// the hub: one figure per clip, the largest joint distance between the first
// two, a timeline that loops, play, pause and seek.
#ifndef KVRN_APPS_VIEW_FILE_PLAYER_H
#define KVRN_APPS_VIEW_FILE_PLAYER_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "apps/view/hub.h"
#include "apps/view/messages.h"
#include "bvh/bvh.h"

namespace kvrnview {

class FilePlayer {
  public:
    static constexpr double kMaxRate = 1000;  // frames per second of playback, at most

    // REQUIRES: at least one clip, each with at least one frame; NAMES has one
    // name per clip.
    FilePlayer(std::vector<bvh::Clip> clips, std::vector<std::string> names, Hub* hub);

    std::size_t frameCount() const { return _frames; }  // the longest clip's
    double rate() const { return _rate; }               // the first clip's, at most kMaxRate

    // The frame message for FRAME: a clip shorter than the timeline shows its
    // last frame.
    FrameMessage frameAt(std::size_t frame, bool playing) const;
    SceneMessage scene() const;

    // Publishes the scene, then plays until stop(); runs on its own thread.
    void run();
    void stop();

    // Controls from the page; each publishes the frame at once.
    void setPlaying(bool playing);
    // FRAME is clamped to the timeline.
    void seek(long frame);
    // {"playing": ..., "frame": ..., "frames": ...}
    std::string stateJson();

  private:
    void _publish(std::size_t frame, bool playing);

    std::vector<bvh::Clip> _clips;
    std::vector<std::string> _names;
    std::vector<Figure> _figures;
    Hub* _hub;
    std::size_t _frames = 0;
    double _rate = 0;

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;
    bool _playing = true;
    std::size_t _frame = 0;
    bool _changed = false;  // a control moved the playhead
};

}  // namespace kvrnview

#endif  // KVRN_APPS_VIEW_FILE_PLAYER_H
