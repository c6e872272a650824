// Where the sources (a KVRN connection, BVH playback) leave what the pages
// show, and where every page's stream picks it up. A source never waits for a
// page: it replaces the latest message of each kind under a short lock, and
// each page's stream sends only the latest one it has not sent yet, so a slow
// or vanished browser loses stale updates instead of slowing the source.
#ifndef KVRN_APPS_VIEW_HUB_H
#define KVRN_APPS_VIEW_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kvrnview {

typedef std::chrono::steady_clock Clock;

// Arrival statistics of a frame stream: the measured rate over the last
// second, frames lost by frame id, and the arrival intervals of the last ten
// seconds. Not thread-safe (the hub locks it).
class ArrivalStats {
  public:
    static constexpr double kWindowSeconds = 10;
    // A frame with ID arrived at AT. Ids that jump forward count the skipped
    // ones as lost; an id at or below the last starts a new count (a restarted
    // server) without losses.
    void arrived(int id, Clock::time_point at);
    // Forgets the last id (a new connection), keeping the totals.
    void restart() { _haveLast = false; }
    void clear();

    std::uint64_t received() const { return _received; }
    std::uint64_t lost() const { return _lost; }
    int lastId() const { return _lastId; }
    // Frames per second over the last second before NOW (0 with fewer than 2).
    double rate(Clock::time_point now) const;
    // (seconds before NOW, interval in milliseconds) of every arrival in the
    // last ten seconds, oldest first.
    std::vector<std::pair<double, double>> intervals(Clock::time_point now) const;

  private:
    void _trim(Clock::time_point now);
    struct Arrival {
        Clock::time_point at;
        double intervalMs;
    };
    std::deque<Arrival> _arrivals;
    bool _haveLast = false;
    int _lastId = 0;
    Clock::time_point _lastAt;
    std::uint64_t _received = 0, _lost = 0;
};

class Hub {
  public:
    // What a page's stream has sent so far.
    struct Cursor {
        std::uint64_t scene = 0, frame = 0;
        Clock::time_point statusSent;
        bool statusEver = false;
    };
    static constexpr std::chrono::milliseconds kStatusPeriod{200};

    // The figures (a JSON object). Replaces the latest frame by nothing, so
    // that no page draws an old pose on a new skeleton.
    void setScene(std::string json);
    // The latest frame (a JSON object).
    void setFrame(std::string json);
    // A frame with ID arrived now (for the status's statistics).
    void frameArrived(int id);
    // The connection state and a line about it, shown in the status panel.
    void setConnection(const std::string& state, const std::string& detail);
    // A page's event stream opened or closed (counted in the status as "pages").
    void pageOpened();
    void pageClosed();
    // Forgets the last frame id (see ArrivalStats::restart).
    void restartStats();
    void clearStats();

    // Waits at most TIMEOUT for something CURSOR has not sent (a scene, a
    // frame, or the status once per kStatusPeriod) and appends it to *events
    // as server-sent events, the scene first. False once stopped.
    bool next(Cursor* cursor, std::string* events, std::chrono::milliseconds timeout);
    // Ends every waiting and future next().
    void stop();
    bool stopped() const;

    // The status as JSON, for the page and the tests.
    std::string statusJson();

  private:
    std::string _statusJsonLocked(Clock::time_point now) const;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _stopped = false;
    std::uint64_t _sceneVersion = 0, _frameVersion = 0;
    std::string _scene, _frame;
    std::string _state = "starting", _detail;
    int _pages = 0;
    ArrivalStats _stats;
};

// "event: NAME\ndata: JSON\n\n" (JSON on one line).
std::string ServerSentEvent(const std::string& name, const std::string& json);

}  // namespace kvrnview

#endif  // KVRN_APPS_VIEW_HUB_H
