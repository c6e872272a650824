#include "apps/server/clip_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "apps/server/clip_description.h"
#include "apps/server/serve_output.h"
#include "apps/server/serve_rules.h"
#include "base/btexcept.h"

namespace kvrnserve {
namespace {

// Kept frames never take more than this, whatever the skeleton's size.
constexpr size_t kMaxKeptBytes = size_t(1) << 30;
// Handled events per loop turn, so that a chatty client cannot delay frames.
constexpr int kEventsPerTurn = 64;
// Replayed frames per loop turn.
constexpr size_t kReplayPerTurn = 256;

std::string RateText(double rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", rate);
    return buf;
}

}  // namespace

const TimecodeRate& TimecodeRateOf(const ServeOptions& options) {
    const TimecodeRate* rate = FindTimecodeRate(options.timecodeRate);
    return rate != nullptr ? *rate : DefaultTimecodeRate();
}

TimecodeLabel StartTimecodeOf(const ServeOptions& options) {
    TimecodeLabel start;
    start.hours = options.startTimecode[0];
    start.minutes = options.startTimecode[1];
    start.seconds = options.startTimecode[2];
    start.frames = options.startTimecode[3];
    return start;
}

ClipServer::ClipServer(const ServeOptions& options, const bvh::Clip& clip, bvh::Clip skeleton)
    : _options(options),
      _clip(clip),
      _skeleton(std::move(skeleton)),
      _rate(options.rate > 0 ? options.rate : clip.frameRate()),
      _stamper(TimecodeRateOf(options), _rate, StartTimecodeOf(options)) {
    _description = DescriptionFor(_skeleton);
    _copies = std::max(1, options.characters);
    setClientReadTimeoutMs(options.clientTimeoutMs);
    for (const auto& a : options.attachments) {
        _attachments[a.first] = a.second;
    }
    for (const auto& p : options.properties) {
        _properties[p.joint][p.name] = p.value;
    }
    size_t tenMinutes = static_cast<size_t>(std::ceil(600.0 * clip.frameRate())) + 1;
    size_t frameBytes =
        sizeof(Kept) + sizeof(float) * static_cast<size_t>(_skeleton.channelCount());
    _keptLimit = std::max<size_t>(1, std::min(tenMinutes, kMaxKeptBytes / frameBytes));
    if (_keptLimit < tenMinutes) {
        Warn("keeping only the last " + std::to_string(_keptLimit) +
             " frames for retrieval (the skeleton is large)");
    }
}

ClipServer::~ClipServer() = default;

bool ClipServer::listen() {
    if (!_startListeningOnPort(_options.port)) {
        Warn("cannot listen on port " + std::to_string(_options.port));
        return false;
    }
    Say("listening on port " + std::to_string(listeningPort()));
    const TimecodeRate& tc = _stamper.rate();
    Say(std::string("timecode ") + tc.name + (tc.drop ? " drop-frame" : "") + " from " +
        TimecodeText(StartTimecodeOf(_options), tc.drop) + ", " + RateText(_rate) +
        " Hz frames: " + _stamper.how());
    setIsOnLine(!_options.offline);
    return true;
}

// ---- events from the base ----

void ClipServer::_firstClientConnected() {
    Say("first client connected");
}

void ClipServer::_lastClientDisconnected() {
    Say("last client disconnected");
}

void ClipServer::_error(const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) {
        m.pop_back();
    }
    Warn(m);
}

void ClipServer::_getAnimationData(AnimationData& data, JointAttachments& attachments,
                                   JointPropertyValues& properties) {
    data = _description;
    attachments = _attachments;
    properties = _properties;
}

void ClipServer::_startStreaming() {
    Say("streaming started");
    _maybeStartPlayback();
}

void ClipServer::_stopStreaming() {
    // Playback goes on for whoever streams next, and for retrieval.
    Say("streaming stopped");
}

void ClipServer::_startRetrieving() {
    ClientData* client = _retrieving_client;
    if (client == nullptr) {
        return;
    }
    if (_replaying && _replayClient == client) {
        Say("retrieve: already replaying to this client");
        return;
    }
    if (_replaying && _hasClient(_replayClient)) {
        // The base now serves the newcomer; end the earlier client's
        // retrieval here so that it is not left retrieving for ever.
        Say("retrieve: interrupted by another client after " + std::to_string(_replayNext) +
            " frames");
        if (!_replayClient->connection.sendEndStreamingPacket()) {
            theExceptObj.clear();
            _disconnect(_replayClient);
        }
    }
    _replaying = false;
    _retrieving = false;
    // The client takes the retrieve notice as the end of its own streaming;
    // live frames would mix with the replay.
    client->streaming = false;
    client->wants_streaming = false;
    _replay.clear();
    for (const Kept* k : _markedFrames()) {
        _replay.push_back(*k);
    }
    _replayNext = 0;
    if (_replay.empty()) {
        Say("retrieve: no marked frames");
    } else {
        Say("retrieve: replaying " + std::to_string(_replay.size()) + " frames, ids " +
            std::to_string(_replay.front().id) + ".." + std::to_string(_replay.back().id));
    }
    setIsRetrieving(true);
    _replaying = isRetrieving();
    _replayClient = _replaying ? _retrieving_client : nullptr;
}

void ClipServer::_stopRetrieving() {
    if (_replaying) {
        Say("retrieve: stopped after " + std::to_string(_replayNext) + " frames");
    }
    _replaying = false;
    _replay.clear();
    if (isRetrieving()) {
        setIsRetrieving(false);
    } else {
        _retrieving_client = nullptr;
    }
}

void ClipServer::_markReceived(const MarkData& mark) {
    const bool start = mark.type == MarkStart;
    Say(std::string("mark ") + (start ? "start " : "end ") + std::to_string(mark.frame_id) + " " +
        mark.name);
    if (start) {
        _haveStart = true;
        _startId = mark.frame_id;
        _haveEnd = false;
    } else if (_haveStart) {
        _haveEnd = true;
        _endId = mark.frame_id;
    }
}

void ClipServer::_jointAttachmentsChanged() {
    // What the clients report now, first client first.
    JointAttachments now;
    for (const ClientData* c : _clients) {
        for (const auto& a : c->joint_attachments) {
            now.emplace(a.first, a.second);
        }
    }
    for (const auto& a : now) {
        auto it = _reported.find(a.first);
        if (it == _reported.end() || it->second != a.second) {
            Say("attach " + a.first + " " + a.second);
            _attachments[a.first] = a.second;
        }
    }
    for (const auto& a : _reported) {
        if (now.find(a.first) == now.end()) {
            Say("detach " + a.first);
            _attachments.erase(a.first);
        }
    }
    _reported = now;
}

void ClipServer::_onLineRequested(bool on) {
    Say(std::string("client requests ") + (on ? "on line" : "off line"));
    _switchOnLine(on);
}

void ClipServer::_save(const std::string& name) {
    std::string why;
    std::string file = SaveFileName(name, &why);
    if (file.empty()) {
        Warn("save refused: " + why);
        return;
    }
    std::vector<const Kept*> frames = _markedFrames();
    if (frames.empty()) {
        Warn("save " + file + ": no marked frames to save");
        return;
    }
    bvh::Clip out = _skeleton;
    out.frameTime = 1.0 / _rate;
    out.frames.reserve(frames.size());
    for (const Kept* k : frames) {
        out.frames.emplace_back(k->values.begin(), k->values.end());
    }
    std::string path = _options.saveDir + "/" + file;
    std::string error;
    if (!bvh::WriteFile(path, out, &error)) {
        Warn("save failed: " + error);
        return;
    }
    Say("saved " + path + " (" + std::to_string(frames.size()) + " frames, ids " +
        std::to_string(frames.front()->id) + ".." + std::to_string(frames.back()->id) + ")");
}

void ClipServer::_flush() {
    Say("flush");
}

// ---- state changes ----

void ClipServer::_switchOnLine(bool on) {
    setIsOnLine(on);
    Say(on ? "on line" : "off line");
    _maybeStartPlayback();
}

void ClipServer::_maybeStartPlayback() {
    if (!_started && isOnLine() && isStreaming()) {
        _startPlayback();
    }
}

void ClipServer::_startPlayback() {
    _started = true;
    _playing = true;
    _clipFrame = 0;
    _played = 0;
    _dropped = 0;
    _origin = Clock::now();
    _ticks = 0;
    Say("playing from the first frame of the clip, frame id " + std::to_string(_nextId) +
        ", timecode " + _timecodeText(_timecodeFor(_nextId)));
}

bool ClipServer::command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    size_t first = line.find_first_not_of(" \t");
    line = first == std::string::npos ? "" : line.substr(first);
    if (line.empty()) {
        return true;
    }
    if (line == "quit") {
        Say("quit");
        return false;
    }
    if (line == "online") {
        _switchOnLine(true);
    } else if (line == "offline") {
        _switchOnLine(false);
    } else if (line == "rewind") {
        _clipFrame = 0;
        _played = 0;
        _dropped = 0;
        if (_started && _nextId < INT_MAX) {
            _playing = true;
            _origin = Clock::now();
            _ticks = 0;
        }
        Say("rewound, next frame id " + std::to_string(_nextId));
    } else if (line == "status") {
        _printStatus();
    } else {
        Warn("unknown command \"" + line.substr(0, 60) +
             "\" (commands: online, offline, rewind, status, quit)");
    }
    return true;
}

void ClipServer::_printStatus() {
    size_t streaming = 0;
    for (const ClientData* c : _clients) {
        streaming += c->streaming;
    }
    const char* playback = _playing ? "playing" : (_started ? "ended" : "waiting");
    Say(std::string("status: ") + (isOnLine() ? "on line" : "off line") + ", clients " +
        std::to_string(_clients.size()) + ", streaming " + std::to_string(streaming) +
        ", retrieving " + (isRetrieving() ? "1" : "0") + ", " + playback + ", clip frame " +
        std::to_string(std::min(_clipFrame + 1, _clip.frameCount())) + "/" +
        std::to_string(_clip.frameCount()) + ", next frame id " + std::to_string(_nextId) +
        ", timecode " + _timecodeText(_timecodeFor(_nextId)) + ", kept " +
        std::to_string(_kept.size()) + " frames");
}

// ---- frames ----

KVRNClass::Timecode ClipServer::_timecodeFor(int frameId) const {
    // Frame ids count from 1 and never repeat, so they number the stream's frames.
    TimecodeLabel l = _stamper.labelFor(frameId - 1LL);
    Timecode tc;
    tc.hours = static_cast<uint8_t>(l.hours);
    tc.minutes = static_cast<uint8_t>(l.minutes);
    tc.seconds = static_cast<uint8_t>(l.seconds);
    tc.frames = static_cast<uint8_t>(l.frames);
    return tc;
}

std::string ClipServer::_timecodeText(const Timecode& tc) const {
    TimecodeLabel l;
    l.hours = tc.hours;
    l.minutes = tc.minutes;
    l.seconds = tc.seconds;
    l.frames = tc.frames;
    return TimecodeText(l, _stamper.rate().drop);
}

ClipServer::Clock::duration ClipServer::_playDue(Clock::time_point now) {
    const auto idle = std::chrono::milliseconds(100);
    for (int n = 0; _playing; ++n) {
        Clock::time_point due = _origin + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(_ticks / _rate));
        if (due > now) {
            return due - now;
        }
        if (now - due > std::chrono::seconds(1)) {
            // Stalled (a stopped process, an overloaded machine): start a new
            // schedule instead of bursting out everything that was missed.
            Warn("playback fell behind; continuing from now");
            _origin = now;
            _ticks = 0;
        }
        if (n >= 1000) {
            return Clock::duration::zero();
        }
        _playOneFrame();
        ++_ticks;
    }
    return idle;
}

void ClipServer::_playOneFrame() {
    const std::vector<double>& source = _clip.frames[_clipFrame];
    Kept k;
    k.id = _nextId++;
    k.timecode = _timecodeFor(k.id);
    k.values.reserve(source.size() * static_cast<size_t>(_copies));
    for (int c = 0; c < _copies; ++c) {
        for (double v : source) {
            k.values.push_back(static_cast<float>(v));
        }
    }
    const bool dropped = _options.dropEvery > 0 && k.id % _options.dropEvery == 0;
    if (!dropped) {
        sendFrame(k.id, k.values, k.timecode);
    } else {
        ++_dropped;
    }
    _kept.push_back(std::move(k));
    while (_kept.size() > _keptLimit) {
        _kept.pop_front();
    }
    ++_clipFrame;
    ++_played;
    bool end = false;
    if (_options.frames > 0 && _played >= _options.frames) {
        end = true;
    } else if (_clipFrame >= _clip.frameCount()) {
        _clipFrame = 0;
        end = !_options.loop;
    }
    if (_nextId == INT_MAX) {
        Warn("frame ids are used up");
        end = true;
    }
    if (end) {
        _playing = false;
        Say("playback ended after " + std::to_string(_played) + " frames, last frame id " +
            std::to_string(_nextId - 1));
        if (_options.dropEvery > 0) {
            Say("left out " + std::to_string(_dropped) + " of them (--drop-every " +
                std::to_string(_options.dropEvery) + ")");
        }
    }
}

std::vector<const ClipServer::Kept*> ClipServer::_markedFrames() const {
    std::vector<const Kept*> out;
    if (!_haveStart) {
        return out;
    }
    const int last = _haveEnd ? _endId : INT_MAX;
    for (const Kept& k : _kept) {
        if (k.id >= _startId && k.id <= last) {
            out.push_back(&k);
        }
    }
    return out;
}

// ---- retrieval ----

bool ClipServer::_serviceRetrieval() {
    if (!_replaying) {
        return false;
    }
    ClientData* client = _retrieving_client;
    if (client == nullptr || client != _replayClient || !_hasClient(client)) {
        Say("retrieve: the client left after " + std::to_string(_replayNext) + " frames");
        _replaying = false;
        _replay.clear();
        return false;
    }
    KVRNConnection& c = client->connection;
    for (size_t n = 0; n < kReplayPerTurn && _replayNext < _replay.size(); ++n) {
        if (!c.writeBufferIsEmpty()) {
            if (c.sendBufferedData() < 0) {
                theExceptObj.clear();
                Warn("retrieve: sending to the client failed");
                _replaying = false;
                _replay.clear();
                _disconnect(client);
                return false;
            }
            if (!c.writeBufferIsEmpty()) {
                return true;  // the client reads slowly: go on next turn
            }
        }
        const Kept& k = _replay[_replayNext];
        if (!c.sendFramePacket(k.id, k.values, k.timecode)) {
            theExceptObj.clear();
            _replaying = false;
            _replay.clear();
            _disconnect(client);
            return false;
        }
        ++_replayNext;
    }
    if (_replayNext < _replay.size()) {
        return true;
    }
    _endRetrieval();
    return false;
}

void ClipServer::_endRetrieval() {
    size_t n = _replay.size();
    _replaying = false;
    _replay.clear();
    // The end notice queues behind the replayed frames, so it arrives last.
    setIsRetrieving(false);
    Say("retrieve: done, " + std::to_string(n) + " frames");
}

// ---- the loop ----

int ClipServer::run(int stdinFd, int stopFd) {
    const Clock::time_point began = Clock::now();
    const bool limited = _options.duration > 0;
    const Clock::time_point stopAt =
        began + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(limited ? _options.duration : 0.0));
    std::string pending;  // a partial stdin line
    bool quit = false;
    while (!quit) {
        Clock::time_point now = Clock::now();
        if (limited && now >= stopAt) {
            Say("duration reached");
            break;
        }
        Clock::duration wait = _playDue(now);
        if (_serviceRetrieval()) {
            wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(1));
        }
        if (limited) {
            wait = std::min<Clock::duration>(wait, stopAt - now);
        }
        wait = std::max<Clock::duration>(wait, Clock::duration::zero());

        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        if (stdinFd >= 0) {
            fds.push_back({stdinFd, POLLIN, 0});
        }
        for (int fd : socketFDs()) {
            fds.push_back({fd, POLLIN, 0});
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int ready = ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (ready < 0 && errno != EINTR) {
            Warn(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (ready > 0 && fds[0].revents != 0) {
            Say("stopping on a signal");
            break;
        }
        if (ready > 0 && stdinFd >= 0 && fds[1].revents != 0) {
            char buf[4096];
            ssize_t got = read(stdinFd, buf, sizeof buf);
            if (got <= 0) {
                // End of input is no reason to stop: the server may run detached.
                stdinFd = -1;
            } else {
                pending.append(buf, static_cast<size_t>(got));
                size_t nl;
                while (!quit && (nl = pending.find('\n')) != std::string::npos) {
                    quit = !command(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
                if (pending.size() > 4096) {
                    Warn("command line too long, ignored");
                    pending.clear();
                }
            }
        }
        for (int n = 0; n < kEventsPerTurn && !quit && checkForEvent(false); ++n) {
        }
    }
    _replaying = false;
    _closeConnections();
    _stopListening();
    Say("stopped");
    return 0;
}

}  // namespace kvrnserve
