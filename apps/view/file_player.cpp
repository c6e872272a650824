/*
 * Turns loaded clips into a timed series of frame messages in the hub. The constructor prepares
 * the figures, length and rate, which stay fixed afterwards; run() then loops on its own thread
 * and advances the playhead when a frame falls due. The controls change the playhead state under
 * _mutex, set _changed and wake that loop, which does the publishing. run() keeps _mutex while it
 * calls the hub, so the locks are taken in the order player, then hub.
 */
#include "apps/view/file_player.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

namespace kvrnview {

constexpr double FilePlayer::kMaxRate;

FilePlayer::FilePlayer(std::vector<bvh::Clip> clips, std::vector<std::string> names, Hub* hub)
    : _clips(std::move(clips)), _names(std::move(names)), _hub(hub) {
    for (size_t i = 0; i < _clips.size(); ++i) {
        _figures.push_back(FigureOf(_clips[i], _names[i]));
        _frames = std::max(_frames, _clips[i].frameCount());
    }
    // Past a thousand frames a second no page could show the difference.
    _rate = std::min(_clips.front().frameRate(), kMaxRate);
}

SceneMessage FilePlayer::scene() const {
    SceneMessage s;
    s.source = "files";
    for (const std::string& n : _names) {
        s.label += (s.label.empty() ? "" : ", ") + n;
    }
    s.figures = _figures;
    s.frames = _frames;
    s.rate = _rate;
    return s;
}

// Takes no lock, since it reads only what the constructor set; run() calls it while holding
// _mutex. Ids are the frame index plus one, so frame 0 has id 1.
FrameMessage FilePlayer::frameAt(std::size_t frame, bool playing) const {
    FrameMessage m;
    m.frameId = static_cast<int>(frame + 1);
    m.frame = static_cast<long>(frame);
    m.playing = playing;
    for (const bvh::Clip& c : _clips) {
        m.poses.push_back(PoseOf(c, std::min(frame, c.frameCount() - 1)));
    }
    if (_clips.size() >= 2) {
        m.compared = true;
        m.distance = LargestDistance(_figures[0], m.poses[0], _figures[1], m.poses[1]);
    }
    return m;
}

void FilePlayer::_publish(std::size_t frame, bool playing) {
    _hub->frameArrived(static_cast<int>(frame + 1));
    _hub->setFrame(FrameJson(frameAt(frame, playing)));
}

void FilePlayer::run() {
    _hub->setScene(SceneJson(scene()));
    _hub->setConnection("playing", scene().label);
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / _rate));
    std::unique_lock<std::mutex> lock(_mutex);
    Clock::time_point due = Clock::now();
    bool first = true;
    while (!_stop) {
        if (_changed || first) {
            _changed = first = false;
            due = Clock::now();
            _hub->setConnection(_playing ? "playing" : "paused", scene().label);
            // A seek would look like loss: from frame 10 to 100 the id goes from 11 to 101, with
            // 89 skipped. Clearing first makes the new frame the first one counted.
            _hub->clearStats();
            _publish(_frame, _playing);
            due += period;
        } else if (_playing && Clock::now() >= due) {
            _frame = (_frame + 1) % _frames;
            if (_frame == 0) {
                // A new pass: the jump back is no loss.
                _hub->restartStats();
            }
            _publish(_frame, true);
            // Adds to the due time, not to now, so that late wake-ups do not add up to a slower
            // rate.
            due += period;
            if (Clock::now() - due > std::chrono::seconds(1)) {
                due = Clock::now();  // stalled: go on from now, no burst
            }
        }
        if (_playing) {
            _wake.wait_until(lock, due);
        } else {
            // Paused: nothing falls due, so only a control or stop() has to end this wait; the
            // loop checks the flags again after it.
            _wake.wait(lock);
        }
    }
}

void FilePlayer::stop() {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
    _wake.notify_all();
}

void FilePlayer::setPlaying(bool playing) {
    std::lock_guard<std::mutex> lock(_mutex);
    _playing = playing;
    _changed = true;
    _wake.notify_all();
}

void FilePlayer::seek(long frame) {
    std::lock_guard<std::mutex> lock(_mutex);
    long last = static_cast<long>(_frames) - 1;
    _frame = static_cast<std::size_t>(std::clamp(frame, 0L, last));
    _changed = true;
    _wake.notify_all();
}

std::string FilePlayer::stateJson() {
    std::lock_guard<std::mutex> lock(_mutex);
    nlohmann::json j = {{"playing", _playing}, {"frame", _frame}, {"frames", _frames}};
    return j.dump();
}

}  // namespace kvrnview
