/*
 * Keeps the latest scene, frame and status for the pages' streams and hands them over as
 * server-sent events. A source replaces the stored text and raises its version number; next()
 * compares those numbers with the page's own cursor and sends what differs. ArrivalStats turns
 * frame ids and arrival times into the loss count, rate and interval graph that go into the
 * status. Hub's methods take _mutex themselves, except _statusJsonLocked, whose callers already
 * hold it.
 */
#include "apps/view/hub.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace kvrnview {

constexpr std::chrono::milliseconds Hub::kStatusPeriod;

// The first arrival after a start or restart() has no predecessor, so it counts as received but
// leaves no interval and no loss. Later, id 9 after id 5 adds 9 - 5 - 1 = 3 to the losses.
void ArrivalStats::arrived(int id, Clock::time_point at) {
    if (_haveLast) {
        if (id > _lastId + 1) {
            _lost += static_cast<std::uint64_t>(static_cast<std::int64_t>(id) - _lastId - 1);
        }
        _arrivals.push_back({at, std::chrono::duration<double, std::milli>(at - _lastAt).count()});
    }
    _haveLast = true;
    _lastId = id;
    _lastAt = at;
    ++_received;
    _trim(at);
}

void ArrivalStats::clear() {
    *this = ArrivalStats();
}

void ArrivalStats::_trim(Clock::time_point now) {
    const auto window =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWindowSeconds));
    while (!_arrivals.empty() && now - _arrivals.front().at > window) {
        _arrivals.pop_front();
    }
}

double ArrivalStats::rate(Clock::time_point now) const {
    // The frames of the last second, counted by their intervals: n intervals
    // ending inside the second span n frame periods.
    double span = 0;
    int n = 0;
    for (auto it = _arrivals.rbegin(); it != _arrivals.rend(); ++it) {
        if (now - it->at > std::chrono::seconds(1)) {
            break;
        }
        span += it->intervalMs;
        ++n;
    }
    // Arrivals at 0, 20 and 40 ms leave two intervals of 20 ms, so the rate is 2 * 1000 / 40 = 50.
    return n > 0 && span > 0 ? n * 1000.0 / span : 0.0;
}

std::vector<std::pair<double, double>> ArrivalStats::intervals(Clock::time_point now) const {
    std::vector<std::pair<double, double>> out;
    out.reserve(_arrivals.size());
    for (const Arrival& a : _arrivals) {
        double ago = std::chrono::duration<double>(now - a.at).count();
        // _trim() runs only on arrivals, so after a pause in the stream older entries can still be
        // here.
        if (ago <= kWindowSeconds) {
            out.emplace_back(ago, a.intervalMs);
        }
    }
    return out;
}

void Hub::setScene(std::string json) {
    std::lock_guard<std::mutex> lock(_mutex);
    _scene = std::move(json);
    ++_sceneVersion;
    _frame.clear();
    ++_frameVersion;
    _changed.notify_all();
}

void Hub::setFrame(std::string json) {
    std::lock_guard<std::mutex> lock(_mutex);
    _frame = std::move(json);
    ++_frameVersion;
    _changed.notify_all();
}

void Hub::frameArrived(int id) {
    std::lock_guard<std::mutex> lock(_mutex);
    _stats.arrived(id, Clock::now());
}

void Hub::setConnection(const std::string& state, const std::string& detail) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Wakes no stream: the change goes out with the next periodic status.
    _state = state;
    _detail = detail;
}

void Hub::pageOpened() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_pages;
}

void Hub::pageClosed() {
    std::lock_guard<std::mutex> lock(_mutex);
    --_pages;
}

void Hub::restartStats() {
    std::lock_guard<std::mutex> lock(_mutex);
    _stats.restart();
}

void Hub::clearStats() {
    std::lock_guard<std::mutex> lock(_mutex);
    _stats.clear();
}

// A new cursor holds versions 0, so a page that opens late gets the current scene and frame at
// once, if there are any. A timeout returns true with nothing added to *events; false means
// stopped.
bool Hub::next(Cursor* cursor, std::string* events, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    const Clock::time_point until = Clock::now() + timeout;
    for (;;) {
        if (_stopped) {
            return false;
        }
        const Clock::time_point now = Clock::now();
        const bool statusDue = !cursor->statusEver || now - cursor->statusSent >= kStatusPeriod;
        if (cursor->scene != _sceneVersion || cursor->frame != _frameVersion || statusDue) {
            if (cursor->scene != _sceneVersion) {
                cursor->scene = _sceneVersion;
                if (!_scene.empty()) {
                    *events += ServerSentEvent("scene", _scene);
                }
            }
            if (cursor->frame != _frameVersion) {
                cursor->frame = _frameVersion;
                if (!_frame.empty()) {
                    *events += ServerSentEvent("frame", _frame);
                }
            }
            if (statusDue) {
                cursor->statusSent = now;
                cursor->statusEver = true;
                *events += ServerSentEvent("status", _statusJsonLocked(now));
            }
            return true;
        }
        if (now >= until) {
            return true;
        }
        // A status has been sent by now, or statusDue would have been true, so statusSent is set.
        // Wakes at the earlier of the deadline and the next status; the loop then checks
        // everything again, which also covers spurious wake-ups.
        _changed.wait_until(lock, std::min(until, cursor->statusSent + kStatusPeriod));
    }
}

void Hub::stop() {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopped = true;
    _changed.notify_all();
}

bool Hub::stopped() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stopped;
}

std::string Hub::statusJson() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _statusJsonLocked(Clock::now());
}

std::string Hub::_statusJsonLocked(Clock::time_point now) const {
    nlohmann::json j;
    j["state"] = _state;
    j["detail"] = _detail;
    j["pages"] = _pages;
    j["received"] = _stats.received();
    j["lost"] = _stats.lost();
    j["lastId"] = _stats.lastId();
    j["rate"] = _stats.rate(now);
    nlohmann::json graph = nlohmann::json::array();
    for (const auto& [ago, ms] : _stats.intervals(now)) {
        // Milliseconds to a tenth and seconds to a millisecond: the graph's
        // resolution, and a tenth of the size.
        graph.push_back({std::round(ago * 1000) / 1000, std::round(ms * 10) / 10});
    }
    j["intervals"] = std::move(graph);
    return j.dump();
}

std::string ServerSentEvent(const std::string& name, const std::string& json) {
    // The blank line ends the event. A raw line break in JSON would cut the data short; dump()
    // without indentation writes none, as it escapes those inside strings.
    return "event: " + name + "\ndata: " + json + "\n\n";
}

}  // namespace kvrnview
