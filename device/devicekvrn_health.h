// KVRNStreamHealth: what a technician asks of a live stream at every moment,
// kept by the device: the connection state and how long it has lasted, the
// server address, and the frames: how many arrived, at what rate over the last
// second, how many were lost by id, arrived twice or out of order, the last id
// and timecode, how old the last frame is, and the inter-arrival jitter.
//
// A plain value with fixed-size storage: recording a frame or a state change
// never allocates, so it can run inside the device's input/output pass. It
// takes no lock and reads no clock: the owner passes the time (seconds on a
// steady clock) and serialises the calls (the device does so with its lock).
#ifndef KVRN_DEVICE_DEVICEKVRN_HEALTH_H
#define KVRN_DEVICE_DEVICEKVRN_HEALTH_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/kvrn.h"

class KVRNStreamHealth {
  public:
    enum State {
        kStopped = 0,
        kConnecting,    // the first attempt after a start is under way
        kConnected,     // the server's header arrived; the server is off line
        kOnLine,        // the server is on line, frames are not streaming (yet)
        kStreaming,     // live frames are streaming
        kRetrieving,    // the server replays recorded frames
        kReconnecting,  // the connection was lost or refused; attempts go on
    };
    // "stopped", "connecting", "connected", "on line", "streaming",
    // "retrieving", "reconnecting".
    static const char* stateName(State state);

    // Frames kept for the rate and jitter (the last second); a stream faster
    // than this many per second is measured over the span these cover.
    static const int kArrivalCapacity = 2048;
    // Ids remembered to tell a duplicate from a late arrival.
    static const int kIdWindow = 1024;
    // State changes kept for readers that poll (see events).
    static const int kEventCapacity = 32;
    static const int kEventTextSize = 160;  // room for the longest address
    static const int kAddressSize = 128;
    static constexpr double kMinRateSpan = 0.1;  // seconds

    KVRNStreamHealth();

    // A start: every counter and the events since the last start are cleared;
    // the state becomes state at now.
    void start(State state, const char* address, double now);
    // The address in use (cut to kAddressSize - 1 bytes).
    void setAddress(const char* address);
    const char* address() const { return _address; }

    // A state change at now. A change adds events (below); setting the state
    // it already has does nothing.
    void setState(State state, double now);
    State state() const { return _state; }
    // Seconds since the last change of state.
    double timeInState(double now) const { return now - _state_since; }

    // A new connection was made: ids may begin again (a restarted server), so
    // the first frame on it is not compared with the last one of the previous
    // connection unless it continues upwards (the frames in between were lost).
    void connectionMade();

    // One live frame arrived at now.
    void frameReceived(int frame_id, const KVRNClass::Timecode& timecode, double now);

    // ---- readings ----
    long long framesReceived() const { return _frames_received; }
    long long framesLost() const { return _frames_lost; }
    long long duplicates() const { return _duplicates; }
    long long outOfOrder() const { return _out_of_order; }
    // Connections lost since the start.
    int connectionsLost() const { return _connections_lost; }
    bool hasFrame() const { return _frames_received > 0; }
    // The id of the frame that arrived last.
    int lastFrameId() const { return _newest_id; }
    KVRNClass::Timecode lastTimecode() const { return _last_timecode; }
    // Seconds since the last frame arrived; negative when none arrived.
    double lastFrameAge(double now) const;
    // Frames per second over the second before now: the frames that arrived
    // in it, or, while the stream is younger than a second, the rate of the
    // frames seen so far once they span kMinRateSpan. 0 when fewer than two
    // frames are known.
    double rate(double now) const;
    // Inter-arrival jitter over the second before now, in milliseconds: the
    // median and the 99th percentile of how far each interval lies from the
    // mean interval. Both 0 with fewer than three frames in the second.
    void jitter(double now, double* median_ms, double* p99_ms) const;

    // The one-line summary, e.g.
    //   "streaming 127.0.0.1:4161 · 119.9 fps · lost 3 · TC 10:00:06:23 · frame 812"
    std::string statusLine(double now) const;

    // ---- events ----
    // Every state change adds one or two lines: "connecting ADDR", "connected
    // ADDR", "reconnected ADDR", "on line", "off line", "streaming", "retrieving",
    // "connection lost" then "reconnecting", "connection failed" then
    // "reconnecting", "stopped". Events are numbered from 1 since the start;
    // the last kEventCapacity are kept.
    long long eventCount() const { return _event_count; }
    // Text of event number n, or null when it is not kept (any more).
    const char* event(long long n) const;

  private:
    void _addEvent(const char* text);
    bool _idSeen(int id) const;
    void _markId(int id);
    // Indexes into the arrival ring of the frames in (now - 1 s, now].
    int _arrivalsInLastSecond(double now, int* first) const;
    double _arrival(int k) const;  // k-th kept arrival, 0 the oldest

    State _state = kStopped;
    double _state_since = 0;
    char _address[kAddressSize] = {};

    long long _frames_received = 0;
    long long _frames_lost = 0;
    long long _duplicates = 0;
    long long _out_of_order = 0;
    int _connections_lost = 0;
    int _last_id = 0;      // the highest id of the current run of ids
    int _newest_id = 0;    // the id of the frame that arrived last
    bool _new_run = true;  // the next frame begins a run of ids
    KVRNClass::Timecode _last_timecode{};
    double _last_arrival = 0;
    double _run_start = 0;  // arrival of the first frame of the current run

    // Arrival times, a ring: _arrivals[(_arrival_head + k) % capacity].
    double _arrivals[kArrivalCapacity];
    int _arrival_head = 0;
    int _arrival_count = 0;
    // Ids seen within kIdWindow below _last_id, one bit each, by id modulo the window.
    uint64_t _id_bits[kIdWindow / 64] = {};

    char _events[kEventCapacity][kEventTextSize] = {};
    long long _event_count = 0;

    // Scratch for the percentiles: readers run outside the frame path, but
    // still allocate nothing. Mutable because the readings are const.
    mutable double _scratch[kArrivalCapacity];
};

// "HH:MM:SS:FF", or "--:--:--:--" when the timecode is absent.
std::string KVRNFormatTimecode(const KVRNClass::Timecode& timecode);

#endif  // KVRN_DEVICE_DEVICEKVRN_HEALTH_H
