// KVRNStreamHealth: counters, rate and jitter of the live stream, and the
// connection's state changes.
#include "device/devicekvrn_health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Turns a sequence of timed calls into counters, event lines and readings about a live stream.
// start() resets the record, setState() compares the old and new state to word the events, and
// frameReceived() sorts an arriving id into new, duplicate or late and puts its time in a ring.
// The readings search that ring for the second before now, so times must not run backwards between
// calls. connectionMade() has to come before the first frame of a new connection, because it
// decides how that frame's id is compared.
bool Established(KVRNStreamHealth::State s) {
    return s == KVRNStreamHealth::kConnected || s == KVRNStreamHealth::kOnLine ||
           s == KVRNStreamHealth::kStreaming || s == KVRNStreamHealth::kRetrieving;
}

bool Attempting(KVRNStreamHealth::State s) {
    return s == KVRNStreamHealth::kConnecting || s == KVRNStreamHealth::kReconnecting;
}

}  // namespace

// The names double as event texts and as the first word of the status line. They are string
// literals, so the pointer stays valid.
const char* KVRNStreamHealth::stateName(State state) {
    switch (state) {
        case kStopped:
            return "stopped";
        case kConnecting:
            return "connecting";
        case kConnected:
            return "connected";
        case kOnLine:
            return "on line";
        case kStreaming:
            return "streaming";
        case kRetrieving:
            return "retrieving";
        case kReconnecting:
            return "reconnecting";
    }
    // Reached for a value outside the enum, such as a cast integer.
    return "unknown";
}

std::string KVRNFormatTimecode(const KVRNClass::Timecode& tc) {
    if (!tc.isPresent()) {
        return "--:--:--:--";
    }
    // Two digits a field need 12 bytes with the terminator; 16 leaves room for three digits in all
    // four fields.
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", static_cast<unsigned>(tc.hours),
                  static_cast<unsigned>(tc.minutes), static_cast<unsigned>(tc.seconds),
                  static_cast<unsigned>(tc.frames));
    return text;
}

// These two arrays have no initialiser in the class, unlike the other members.
KVRNStreamHealth::KVRNStreamHealth() {
    std::memset(_arrivals, 0, sizeof _arrivals);
    std::memset(_scratch, 0, sizeof _scratch);
}

// Old arrival times and event texts stay in their arrays; zeroing the counts is what hides them
// from the readers.
void KVRNStreamHealth::start(State state, const char* address, double now) {
    _frames_received = _frames_lost = _duplicates = _out_of_order = 0;
    _connections_lost = 0;
    _last_id = _newest_id = 0;
    _new_run = true;
    _last_timecode = KVRNClass::Timecode();
    _last_arrival = 0;
    _run_start = 0;
    _arrival_head = _arrival_count = 0;
    std::memset(_id_bits, 0, sizeof _id_bits);
    _event_count = 0;
    // The address must be in place before setState() below, which writes it into the "connecting"
    // event.
    setAddress(address);
    // Starting from kStopped makes setState() see a change and log the first event. A start into
    // kStopped itself logs nothing, which is why _state_since is also set here.
    _state = kStopped;
    _state_since = now;
    setState(state, now);
}

void KVRNStreamHealth::setAddress(const char* address) {
    std::snprintf(_address, sizeof _address, "%s", address != nullptr ? address : "");
}

// Events depend on the pair of old and new state. A caller may skip states: kReconnecting straight
// to kStreaming gives "reconnected ADDR" and then "streaming".
void KVRNStreamHealth::setState(State state, double now) {
    if (state == _state) {
        return;
    }
    State old = _state;
    _state = state;
    _state_since = now;
    char text[kEventTextSize];
    if (Attempting(old) && Established(state)) {
        std::snprintf(text, sizeof text, "%s %s",
                      old == kReconnecting ? "reconnected" : "connected", _address);
        _addEvent(text);
        // Arriving at kConnected is fully told by the line just added; going on would also log
        // "off line", which is meant for a server leaving an established state.
        if (state == kConnected) {
            return;
        }
    }
    switch (state) {
        case kStopped:
            _addEvent("stopped");
            break;
        case kConnecting:
            std::snprintf(text, sizeof text, "connecting %s", _address);
            _addEvent(text);
            break;
        case kConnected:
            _addEvent("off line");
            break;
        case kOnLine:
        case kStreaming:
        case kRetrieving:
            _addEvent(stateName(state));
            break;
        case kReconnecting:
            // Only a connection that had been established counts as lost. A first attempt that
            // fails logs "connection failed" and leaves the counter alone.
            if (Established(old)) {
                ++_connections_lost;
                _addEvent("connection lost");
            } else if (old == kConnecting) {
                _addEvent("connection failed");
            }
            _addEvent("reconnecting");
            break;
    }
}

void KVRNStreamHealth::_addEvent(const char* text) {
    // Counting first gives the first event number 1 and slot 1. Number 32 lands in slot 0, and
    // number 33 overwrites number 1.
    ++_event_count;
    std::snprintf(_events[_event_count % kEventCapacity], kEventTextSize, "%s", text);
}

// The pointer leads into the ring, so its text changes once 32 further events have been added;
// copy it to keep it.
const char* KVRNStreamHealth::event(long long n) const {
    // With 42 events, numbers 11 to 42 are readable: 10 fails the last test because 42 - 32 is 10.
    if (n < 1 || n > _event_count || n <= _event_count - kEventCapacity) {
        return nullptr;
    }
    return _events[n % kEventCapacity];
}

// The counters and _last_id are kept, since the next frame needs them to tell a continuation from
// a restart of the ids.
void KVRNStreamHealth::connectionMade() {
    _new_run = true;
}

// The answer holds only for ids less than kIdWindow below _last_id; an older id shares its bit
// with a newer one, as 2 does with 1026.
bool KVRNStreamHealth::_idSeen(int id) const {
    unsigned bit = static_cast<unsigned>(id) % kIdWindow;
    return (_id_bits[bit / 64] >> (bit % 64)) & 1u;
}

void KVRNStreamHealth::_markId(int id) {
    unsigned bit = static_cast<unsigned>(id) % kIdWindow;
    _id_bits[bit / 64] |= uint64_t(1) << (bit % 64);
}

void KVRNStreamHealth::frameReceived(int frame_id, const KVRNClass::Timecode& timecode,
                                     double now) {
    // Taken before _last_id moves. After id 100 and a new connection, 131 continues and adds 30
    // lost frames, while 1 begins a fresh run.
    bool continues = _frames_received > 0 && frame_id > _last_id;
    if (_new_run || _frames_received == 0 || now - _last_arrival > 1.0) {
        // The rate of a stream that resumes is measured from its resumption.
        _run_start = now;
    }
    if (_new_run && !continues) {
        // The first frame after a start, or ids that began again on a new
        // connection (a restarted server): nothing before it was lost.
        std::memset(_id_bits, 0, sizeof _id_bits);
        _last_id = frame_id;
        _markId(frame_id);
    } else if (frame_id > _last_id) {
        // Widened before subtracting, so that ids far apart cannot overflow an int.
        long long skipped = static_cast<long long>(frame_id) - _last_id - 1;
        _frames_lost += skipped;
        // The bits of the ids passed over belong to ids a window older.
        if (skipped + 1 >= kIdWindow) {
            std::memset(_id_bits, 0, sizeof _id_bits);
        } else {
            for (int id = _last_id + 1; id < frame_id; ++id) {
                unsigned bit = static_cast<unsigned>(id) % kIdWindow;
                _id_bits[bit / 64] &= ~(uint64_t(1) << (bit % 64));
            }
        }
        _last_id = frame_id;
        _markId(frame_id);
    } else if (frame_id == _last_id ||
               (static_cast<long long>(_last_id) - frame_id < kIdWindow && _idSeen(frame_id))) {
        ++_duplicates;
    } else {
        ++_out_of_order;
        if (static_cast<long long>(_last_id) - frame_id < kIdWindow) {
            // It was counted as lost when the ids passed it.
            _markId(frame_id);
            // Keeps the count from going negative: when a run begins at 500 and 499 follows,
            // nothing has been counted as lost.
            if (_frames_lost > 0) {
                --_frames_lost;
            }
        }
    }
    _new_run = false;
    // Duplicates and late frames count as received too, and their times enter the ring, so they
    // are part of the rate.
    ++_frames_received;
    // This may be lower than _last_id: after 1, 2, 4, 3 the newest is 3 and the highest is 4.
    _newest_id = frame_id;
    _last_timecode = timecode;
    _last_arrival = now;
    if (_arrival_count < kArrivalCapacity) {
        _arrivals[(_arrival_head + _arrival_count) % kArrivalCapacity] = now;
        ++_arrival_count;
    } else {
        // When the ring is full the oldest time is overwritten and the head moves on, which keeps
        // the order from oldest to newest.
        _arrivals[_arrival_head] = now;
        _arrival_head = (_arrival_head + 1) % kArrivalCapacity;
    }
}

double KVRNStreamHealth::lastFrameAge(double now) const {
    return _frames_received > 0 ? now - _last_arrival : -1.0;
}

double KVRNStreamHealth::_arrival(int k) const {
    return _arrivals[(_arrival_head + k) % kArrivalCapacity];
}

int KVRNStreamHealth::_arrivalsInLastSecond(double now, int* first) const {
    // Arrivals are in time order: search for the oldest one inside the window.
    int lo = 0, hi = _arrival_count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        // The comparison is strict, so an arrival exactly one second old is outside. With nothing
        // inside, first ends up equal to _arrival_count.
        if (_arrival(mid) > now - 1.0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    *first = lo;
    return _arrival_count - lo;
}

double KVRNStreamHealth::rate(double now) const {
    int first = 0;
    int n = _arrivalsInLastSecond(now, &first);
    if (n == 0) {
        return 0;
    }
    if (_run_start > now - 1.0) {
        // A run younger than the window: its own span, which keeps growing
        // (and the rate falling) when the frames stop.
        // Frames read together in the run's first pass would give any rate.
        double span = now - _run_start;
        // Intervals are counted, not frames: 61 frames over half a second are 60 intervals, giving
        // 120. The minimum span also keeps the divisor away from zero.
        return n >= 2 && span >= kMinRateSpan ? (n - 1) / span : 0;
    }
    // Both conditions matter: the ring is full and even its oldest time is inside the window, so
    // earlier arrivals of that second may have been overwritten. At 10 kHz, 2048 frames over
    // 0.2047 s give about 10005.
    if (first == 0 && _arrival_count == kArrivalCapacity) {
        // Faster than the ring holds in a second: the span it does hold.
        double span = now - _arrival(0);
        return span > 0 ? n / span : 0;
    }
    return n;
}

void KVRNStreamHealth::jitter(double now, double* median_ms, double* p99_ms) const {
    *median_ms = *p99_ms = 0;
    int first = 0;
    int n = _arrivalsInLastSecond(now, &first);
    // Two frames make one interval, which equals its own mean and shows no spread.
    if (n < 3) {
        return;
    }
    int m = n - 1;
    double mean = (_arrival(_arrival_count - 1) - _arrival(first)) / m;
    for (int k = 0; k < m; ++k) {
        double interval = _arrival(first + k + 1) - _arrival(first + k);
        _scratch[k] = std::fabs(interval - mean);
    }
    // A partial sort is enough: it puts the middle value in place with no larger one before it.
    // With four values, index 2 is the upper middle and the lower one is found below.
    std::nth_element(_scratch, _scratch + m / 2, _scratch + m);
    double median = _scratch[m / 2];
    if (m % 2 == 0) {
        // The lower middle is the largest of the lower half.
        median = (median + *std::max_element(_scratch, _scratch + m / 2)) / 2;
    }
    // The rank is rounded up, then made an index: 120 intervals give rank 119 and index 118, the
    // second largest. With 99 intervals it is the largest.
    int p = static_cast<int>(std::ceil(0.99 * m)) - 1;
    std::nth_element(_scratch, _scratch + p, _scratch + m);
    *median_ms = median * 1000.0;
    *p99_ms = _scratch[p] * 1000.0;
}

std::string KVRNStreamHealth::statusLine(double now) const {
    std::string line = stateName(_state);
    if (_state == kStopped) {
        return line;
    }
    line += " ";
    line += _address;
    if (_frames_received == 0) {
        return line;
    }
    char text[160];
    // The two escaped bytes are a middle dot in UTF-8.
    std::snprintf(text, sizeof text,
                  " \xC2\xB7 %.1f fps \xC2\xB7 lost %lld \xC2\xB7 TC %s \xC2\xB7 frame %d",
                  rate(now), _frames_lost, KVRNFormatTimecode(_last_timecode).c_str(), _newest_id);
    line += text;
    return line;
}
