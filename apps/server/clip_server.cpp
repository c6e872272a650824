/*
 * Streams a BVH clip to network clients as numbered, timecoded frames, and keeps recent frames so
 * that a marked range can be replayed to a client or saved as a BVH file. run() is the single
 * loop: each turn it plays the frames that are due, pushes on any replay, polls, then handles
 * commands and client events, which reach the underscore-named handlers through the base class.
 * Playback, marks, attachments and kept frames belong to that thread alone and need no lock. Only
 * the save queue, its outcomes and the saver's two flags are shared with the background saver
 * thread, under _saveMutex.
 */
#include "apps/server/clip_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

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
// Saves that may wait while one is written; more are refused.
constexpr size_t kMaxWaitingSaves = 4;

// Names and reasons that come from a client pass through here before they are put into a message.
std::string P(const std::string& clientText) {
    return KVRNClass::printable(clientText);
}

// %g drops needless zeros: 60.0 becomes "60" and 29.97 stays "29.97".
std::string RateText(double rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", rate);
    return buf;
}

}  // namespace

// An unknown rate name falls back to the default rate instead of failing, so the reference
// returned is valid for whatever options hold.
const TimecodeRate& TimecodeRateOf(const ServeOptions& options) {
    const TimecodeRate* rate = FindTimecodeRate(options.timecodeRate);
    return rate != nullptr ? *rate : DefaultTimecodeRate();
}

// The four numbers are in the order hours, minutes, seconds, frames.
TimecodeLabel StartTimecodeOf(const ServeOptions& options) {
    TimecodeLabel start;
    start.hours = options.startTimecode[0];
    start.minutes = options.startTimecode[1];
    start.seconds = options.startTimecode[2];
    start.frames = options.startTimecode[3];
    return start;
}

// _stamper is built from _rate, so _rate must be declared before it in the class: members are
// initialised in declaration order, not in the order listed here. A rate of zero or less means the
// clip's own.
ClipServer::ClipServer(const ServeOptions& options, const bvh::Clip& clip, bvh::Clip skeleton)
    : _options(options),
      _clip(clip),
      _skeleton(std::move(skeleton)),
      _rate(options.rate > 0 ? options.rate : clip.frameRate()),
      _stamper(TimecodeRateOf(options), _rate, StartTimecodeOf(options)) {
    // Built from the member because the skeleton parameter has been moved from by now.
    _description = DescriptionFor(_skeleton);
    // At least one copy, because a frame is the clip's frame repeated _copies times and would
    // otherwise be empty.
    _copies = std::max(1, options.characters);
    setClientReadTimeoutMs(options.clientTimeoutMs);
    // The option is in MiB and the limit in bytes: 8 becomes 8 << 20 = 8388608.
    setClientOutputLimit(static_cast<size_t>(options.clientQueueMiB) << 20);
    // _owned keeps the server's own attachments unchanged, while _attachments is what clients are
    // told. _jointAttachmentsChanged lays client reports over the latter and goes back to _owned
    // when a report is withdrawn.
    for (const auto& a : options.attachments) {
        _owned[a.first] = a.second;
    }
    _attachments = _owned;
    for (const auto& p : options.properties) {
        _properties[p.joint][p.name] = p.value;
    }
    // A retrieval can reach back ten minutes of play, within kMaxKeptBytes.
    size_t tenMinutes = static_cast<size_t>(std::ceil(600.0 * clip.frameRate())) + 1;
    // Memory for one kept frame: its record plus one float per channel.
    size_t frameBytes =
        sizeof(Kept) + sizeof(float) * static_cast<size_t>(_skeleton.channelCount());
    // The smaller of the two limits wins, but at least one frame is kept. A 60 Hz clip asks for
    // 600 * 60 + 1 = 36001 frames. With 16381 channels a frame takes a little over 65524 bytes, so
    // 1 GiB holds only some 16380 of them and the warning below is given.
    _keptLimit = std::max<size_t>(1, std::min(tenMinutes, kMaxKeptBytes / frameBytes));
    if (_keptLimit < tenMinutes) {
        Warn("keeping only the last " + std::to_string(_keptLimit) +
             " frames for retrieval (the skeleton is large)");
    }
}

// A std::thread that is destroyed while still joinable ends the program, so the saver is joined
// here also when run() was never called or returned early on a poll error.
ClipServer::~ClipServer() {
    _finishSaves();
}

// Goes on line only after the port is open and announced. On failure nothing else has been changed
// and false is returned.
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

// Messages may end in line breaks, which are cut so that each gives one line; a null message is
// treated as empty.
void ClipServer::_error(const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) {
        m.pop_back();
    }
    Warn(m);
}

// Gives the attachments as they stand now, client reports included, so a client that connects late
// sees the same picture as the others.
void ClipServer::_getAnimationData(AnimationData& data, JointAttachments& attachments,
                                   JointPropertyValues& properties) {
    data = _description;
    attachments = _attachments;
    properties = _properties;
}

// Streaming alone may not be enough: _maybeStartPlayback also wants the server on line, and
// _switchOnLine calls it for the other order of events.
void ClipServer::_startStreaming() {
    Say("streaming started");
    _maybeStartPlayback();
}

void ClipServer::_stopStreaming() {
    // Playback goes on for whoever streams next, and for retrieval.
    Say("streaming stopped");
}

// Takes a snapshot of the marked frames for the client that asked; _serviceRetrieval then sends it
// in portions from the loop. A repeated request from the client being served is ignored, while one
// from another client takes over.
void ClipServer::_startRetrieving() {
    ClientData* client = _retrieving_client;
    if (client == nullptr) {
        return;
    }
    if (_replaying && _replayClient == client) {
        Say("retrieve: already replaying to this client");
        return;
    }
    // _hasClient is asked before _replayClient is used, since that client may have gone since its
    // replay began.
    if (_replaying && _hasClient(_replayClient)) {
        // The base now serves the newcomer; end the earlier client's
        // retrieval here so that it is not left retrieving for ever.
        Say("retrieve: interrupted by another client after " + std::to_string(_replayNext) +
            " frames");
        // A client that can't be told of the end is disconnected. The recorded error is cleared so
        // that it isn't taken for one of a later call.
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
    // Kept records are copied, but their values are shared pointers, so the sample data is not.
    // The copy is needed because playback goes on and may drop these frames from _kept before they
    // are sent.
    _replay.clear();
    for (const Kept* k : _markedFrames()) {
        _replay.push_back(*k);
    }
    _replayNext = 0;
    // An empty range isn't refused: the retrieval starts all the same, and _serviceRetrieval ends
    // it on its next call, so the client still gets its end notice.
    if (_replay.empty()) {
        Say("retrieve: no marked frames");
    } else {
        Say("retrieve: replaying " + std::to_string(_replay.size()) + " frames, ids " +
            std::to_string(_replay.front().id) + ".." + std::to_string(_replay.back().id));
    }
    setIsRetrieving(true);
    // Both are read back after the call, so no replay is begun when the base did not enter the
    // retrieving state.
    _replaying = isRetrieving();
    _replayClient = _replaying ? _retrieving_client : nullptr;
}

// Ends the replay on the server's side first, then leaves the retrieving state if the base is
// still in it; otherwise only the client pointer is left to clear.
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
        P(mark.name));
    // A start mark opens a new range and forgets the old end, so until an end mark comes the range
    // runs to the newest frame. Start 100 then end 250 selects ids 100 to 250, both included. An
    // end mark with no start before it changes nothing.
    if (start) {
        _haveStart = true;
        _startId = mark.frame_id;
        _haveEnd = false;
    } else if (_haveStart) {
        _haveEnd = true;
        _endId = mark.frame_id;
    }
}

// Compares what clients report now with what they reported last time (_reported) and applies just
// the differences.
void ClipServer::_jointAttachmentsChanged() {
    // What the connected clients report now, first client first; the base
    // keeps only reports for joints of the skeleton, one per joint.
    JointAttachments now;
    // emplace doesn't replace an existing entry, so when two clients report the same joint the one
    // earlier in _clients wins.
    for (const ClientData* c : _clients) {
        for (const auto& a : c->joint_attachments) {
            now.emplace(a.first, a.second);
        }
    }
    for (const auto& a : now) {
        auto it = _reported.find(a.first);
        if (it == _reported.end() || it->second != a.second) {
            Say("attach " + P(a.first) + " " + P(a.second));
            _attachments[a.first] = a.second;
        }
    }
    // A withdrawn report uncovers the server's own value. If the server owns Hand = A and a client
    // reports Hand = B, clients are told B; once the report is gone it is A again. A joint the
    // server doesn't own loses its entry.
    for (const auto& a : _reported) {
        if (now.find(a.first) == now.end()) {
            Say("detach " + P(a.first));
            auto owned = _owned.find(a.first);
            if (owned != _owned.end()) {
                _attachments[a.first] = owned->second;
            } else {
                _attachments.erase(a.first);
            }
        }
    }
    _reported = now;
}

void ClipServer::_onLineRequested(bool on) {
    Say(std::string("client requests ") + (on ? "on line" : "off line"));
    _switchOnLine(on);
}

// Checks the request and queues it; the file is written by _saverLoop so that frames aren't held
// up by the disk. Refusals are only logged, and they don't count against the client's allowance.
void ClipServer::_save(const std::string& name) {
    _reportSaves();
    std::string why;
    // An empty result means the name was refused, with the reason in why.
    std::string file = SaveFileName(name, &why);
    if (file.empty()) {
        Warn("save refused: " + P(why));
        return;
    }
    const std::string quoted = "save " + P(file) + " refused: ";
    // Saves are counted by the client's serial; requests without a requesting client share the
    // count of serial 0.
    unsigned long long serial = _requesting_client != nullptr ? _requesting_client->serial : 0;
    if (_savesBy[serial] >= _options.savesPerClient) {
        Warn(quoted + "this client has asked for " + std::to_string(_savesBy[serial]) +
             " saves, the most one client may (--saves-per-client)");
        return;
    }
    // These point into _kept. They stay valid through this function because frames are added and
    // dropped only by _playOneFrame, on this same thread.
    std::vector<const Kept*> frames = _markedFrames();
    if (frames.empty()) {
        Warn("save " + P(file) + ": no marked frames to save");
        return;
    }
    if (static_cast<long long>(frames.size()) > _options.saveMaxFrames) {
        Warn(quoted + std::to_string(frames.size()) + " marked frames, at most " +
             std::to_string(_options.saveMaxFrames) + " per save (--save-max-frames)");
        return;
    }
    // The job carries all it needs, so the saver thread never touches _kept. The values are
    // shared, not copied, and live on in the job even after playback has dropped the frames.
    std::unique_ptr<SaveJob> job(new SaveJob);
    job->file = file;
    job->skeleton = _skeleton;
    // The file is timed at the streamed rate, which may differ from the clip's: at 120 Hz the
    // frame time is 1/120 s.
    job->frameTime = 1.0 / _rate;
    job->frames.reserve(frames.size());
    for (const Kept* k : frames) {
        job->frames.push_back(k->values);
    }
    job->firstId = frames.front()->id;
    job->lastId = frames.back()->id;
    // The queue's length before this job is added. With 4 waiting the job is refused; the one
    // being written has already left the queue and isn't counted.
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(_saveMutex);
        waiting = _saveJobs.size();
        if (waiting < kMaxWaitingSaves) {
            _saveJobs.push_back(std::move(job));
        }
    }
    if (waiting >= kMaxWaitingSaves) {
        Warn(quoted + std::to_string(waiting) + " saves are waiting already");
        return;
    }
    ++_savesBy[serial];
    // Serials of departed clients would pile up otherwise. The sweep waits until there are more
    // than 1024 entries, so most saves don't pay for it.
    if (_savesBy.size() > 1024) {
        // Forget the clients that have left.
        for (auto it = _savesBy.begin(); it != _savesBy.end();) {
            bool connected = false;
            for (const ClientData* c : _clients) {
                connected = connected || c->serial == it->first;
            }
            it = connected ? std::next(it) : _savesBy.erase(it);
        }
    }
    // The thread is started by the first accepted save. Its wait tests the queue itself, so a job
    // queued before the thread is up isn't missed.
    if (!_saver.joinable()) {
        _saver = std::thread(&ClipServer::_saverLoop, this);
    }
    _saveWake.notify_one();
    // Ids and counts come from frames because the job has been moved away and may already be
    // finished and freed.
    Say("saving " + P(file) + " in the background (" + std::to_string(frames.size()) +
        " frames, ids " + std::to_string(frames.front()->id) + ".." +
        std::to_string(frames.back()->id) + ")");
}

// Holds the lock except while a file is written, so the loop thread can queue more saves in the
// meantime.
void ClipServer::_saverLoop() {
    std::unique_lock<std::mutex> lock(_saveMutex);
    for (;;) {
        _saveWake.wait(lock, [&] { return _stopSaver || !_saveJobs.empty(); });
        // The stop flag is obeyed only once the queue is empty, so saves accepted before shutdown
        // are still written.
        if (_saveJobs.empty()) {
            return;  // told to stop and nothing waits
        }
        std::unique_ptr<SaveJob> job = std::move(_saveJobs.front());
        _saveJobs.pop_front();
        // Set before the lock is released: the job is no longer in the queue, and _finishSaves
        // counts it through this flag.
        _saving = true;
        lock.unlock();
        bool ok = false;
        std::string line = _writeSave(*job, &ok);
        // Freed before locking again, so that releasing a large set of frames doesn't make the
        // loop thread wait.
        job.reset();
        lock.lock();
        _saving = false;
        // The message is only stored; _reportSaves prints it from the loop thread.
        _saveOutcomes.emplace_back(ok, line);
    }
}

namespace {

// Writes text to DIR/FILE through a new temporary file in DIR: created
// exclusively under a name nobody can guess, never through a link, then
// renamed over FILE (a link at FILE is replaced, not followed).
bool WriteExclusive(const std::string& dir, const std::string& file, const std::string& text,
                    std::string* error) {
    static thread_local std::mt19937_64 random(std::random_device{}() ^
                                               static_cast<unsigned long long>(getpid()));
    std::string temp;
    int fd = -1;
    // Only a name that is already taken is worth another try with a new random suffix; any other
    // error ends the attempts at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                      static_cast<unsigned long long>(random()));
        temp = dir + "/." + file + suffix;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        *error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    const char* p = text.data();
    size_t left = text.size();
    // write may accept only part of the text, so the rest is offered again. An interrupted call is
    // repeated, and one that takes nothing is reported as an I/O error instead of looping for
    // ever.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = "cannot write " + temp + ": " + std::strerror(n < 0 ? errno : EIO);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must be on the disk before the rename, or a crash could leave FILE naming
    // incomplete content. close is checked as well because some file systems report write errors
    // only then.
    if (fsync(fd) != 0 || close(fd) != 0) {
        *error = "cannot write " + temp + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    const std::string path = dir + "/" + file;
    // The temporary file is in the same folder because rename is atomic only within one file
    // system: a reader sees the old file or the whole new one.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Runs on the saver thread, so it works from the job and the options and leaves all logging to its
// caller: the returned line says what happened and *ok whether it is a success.
std::string ClipServer::_writeSave(const SaveJob& job, bool* ok) const {
    *ok = false;
    const std::string path = _options.saveDir + "/" + job.file;
    bvh::Clip out = job.skeleton;
    out.frameTime = job.frameTime;
    out.frames.reserve(job.frames.size());
    for (const auto& values : job.frames) {
        out.frames.emplace_back(values->begin(), values->end());
    }
    std::string problem = bvh::Validate(out);
    if (!problem.empty()) {
        return "save " + path + " failed: " + problem;
    }
    const std::string text = bvh::WriteString(out);
    // Gives back the frames, held as doubles, once the text exists; otherwise both would stay in
    // memory during the slow disk work.
    out = bvh::Clip();
    struct statvfs fs;
    if (statvfs(_options.saveDir.c_str(), &fs) != 0) {
        return "save " + path + " failed: " + std::strerror(errno);
    }
    // f_bavail counts the blocks that an unprivileged process may use, in units of f_frsize.
    const unsigned long long freeBytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    const unsigned long long keep = static_cast<unsigned long long>(_options.saveMinFreeMiB) << 20;
    // The first test protects the second: these are unsigned, and with less free than must be kept
    // the difference would wrap to a huge number. With 515 MiB free and 512 to keep, 3 MiB are
    // left, so a 4 MiB file is refused.
    if (freeBytes < keep || freeBytes - keep < text.size()) {
        return "save " + path + " refused: its " + std::to_string(text.size()) +
               " bytes would leave less than " + std::to_string(_options.saveMinFreeMiB) +
               " MiB free in " + _options.saveDir + " (" + std::to_string(freeBytes >> 20) +
               " MiB free; --save-min-free)";
    }
    std::string error;
    if (!WriteExclusive(_options.saveDir, job.file, text, &error)) {
        return "save failed: " + error;
    }
    *ok = true;
    return "saved " + path + " (" + std::to_string(job.frames.size()) + " frames, ids " +
           std::to_string(job.firstId) + ".." + std::to_string(job.lastId) + ")";
}

// Called from the loop thread. The list is swapped out under the lock and printed after it, so the
// saver never waits for output.
void ClipServer::_reportSaves() {
    std::vector<std::pair<bool, std::string>> outcomes;
    {
        std::lock_guard<std::mutex> lock(_saveMutex);
        outcomes.swap(_saveOutcomes);
    }
    for (const auto& o : outcomes) {
        if (o.first) {
            Say(o.second);
        } else {
            Warn(o.second);
        }
    }
}

// Can be called twice: once the thread has been joined, or if no save was ever made, it returns at
// once. Otherwise it blocks until each queued save has been tried, then prints the outcomes.
void ClipServer::_finishSaves() {
    if (!_saver.joinable()) {
        return;
    }
    size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(_saveMutex);
        _stopSaver = true;
        left = _saveJobs.size() + (_saving ? 1 : 0);
    }
    if (left > 0) {
        Say("finishing " + std::to_string(left) + " saves");
    }
    _saveWake.notify_one();
    _saver.join();
    _reportSaves();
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

// _started is never cleared, so this happens once: going off line and back, or a new client, finds
// the clip where it has got to instead of starting it again. Only "rewind" does that.
void ClipServer::_maybeStartPlayback() {
    if (!_started && isOnLine() && isStreaming()) {
        _startPlayback();
    }
}

// _origin and _ticks form the schedule that _playDue reads. _nextId is left alone because ids run
// on for the server's whole life.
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

// Returns false only for "quit", which ends run(). Blanks around the line and a trailing carriage
// return are dropped, so "  status \r" is read as "status"; an empty line is accepted silently.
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
        // Before playback has started this only resets the counters. Afterwards it also revives a
        // clip that had ended, with a fresh schedule. Frame ids are not reset, so earlier marks
        // keep pointing at the frames they meant.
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
    } else if (line == "disconnect") {
        // An outage without a restart: the clip plays on and keeps its frames,
        // so a client that comes back can retrieve what it missed.
        size_t dropped = clientCount();
        // Takes the first client each time instead of walking the list, because _disconnect
        // changes _clients.
        while (clientCount() > 0) {
            _disconnect(_clients.front());
        }
        Say("disconnected " + std::to_string(dropped) + " client" + (dropped == 1 ? "" : "s") +
            ", playing on, next frame id " + std::to_string(_nextId));
    } else {
        Warn("unknown command \"" + line.substr(0, 60) +
             "\" (commands: online, offline, rewind, status, disconnect, quit)");
    }
    return true;
}

void ClipServer::_printStatus() {
    size_t streaming = 0;
    for (const ClientData* c : _clients) {
        streaming += c->streaming;
    }
    const char* playback = _playing ? "playing" : (_started ? "ended" : "waiting");
    // The clip frame is shown counting from 1. It is held to the clip's length because _clipFrame
    // can equal it: with 100 frames and a limit of 100, play stops at index 100, and 101/100 would
    // be shown.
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

// Plays the frames whose time has come and returns how long the loop may sleep until the next one.
ClipServer::Clock::duration ClipServer::_playDue(Clock::time_point now) {
    // When nothing plays the loop waits this long at most; clients, standard
    // input and signals wake it sooner.
    const auto idle = std::chrono::milliseconds(100);
    for (int n = 0; _playing; ++n) {
        // Each due time is worked out from the origin, not from the previous frame, so rounding
        // doesn't add up: at 60 Hz tick 90 is due 1.5 s after _origin. Whoever changes _origin
        // must also reset _ticks.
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
        // Catching up is bounded per call, so the loop still serves its clients.
        if (n >= 1000) {
            // A zero wait makes the loop poll without sleeping and come straight back for the
            // remaining frames.
            return Clock::duration::zero();
        }
        _playOneFrame();
        ++_ticks;
    }
    return idle;
}

// Sends the next clip frame, keeps it for retrieval, moves the position on and decides whether
// playback is over.
void ClipServer::_playOneFrame() {
    const bvh::ConstFrameRef source = _clip.frames[_clipFrame];
    Kept k;
    k.id = _nextId++;
    k.timecode = _timecodeFor(k.id);
    // Shared so that replays and save jobs can hold the samples without copying them, and keep
    // them after _kept lets go.
    auto values = std::make_shared<std::vector<float>>();
    values->reserve(source.size() * static_cast<size_t>(_copies));
    for (int c = 0; c < _copies; ++c) {
        for (double v : source) {
            values->push_back(static_cast<float>(v));
        }
    }
    k.values = values;
    // With a setting of 5, ids 5, 10, 15 are left out of the live stream. They still use up an id
    // and are still kept, so a retrieval can deliver them.
    const bool dropped = _options.dropEvery > 0 && k.id % _options.dropEvery == 0;
    if (!dropped) {
        sendFrame(k.id, *k.values, k.timecode);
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
    // The limit counts frames played, not clip positions, so it runs across loops: a looping
    // 100-frame clip with a limit of 250 ends halfway through its third pass.
    if (_options.frames > 0 && _played >= _options.frames) {
        end = true;
    } else if (_clipFrame >= _clip.frameCount()) {
        _clipFrame = 0;
        end = !_options.loop;
    }
    // INT_MAX is never given to a frame. That keeps _nextId++ from overflowing and lets
    // _markedFrames use it as "no end".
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

// Frames of the marked range, ends included, that are still kept; those already dropped are simply
// absent. The pointers are good only until _kept next changes.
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
    // The result tells the loop whether to come back soon: true while frames are left to send,
    // false when there is no replay or it has just ended.
    if (!_replaying) {
        return false;
    }
    ClientData* client = _retrieving_client;
    // The pointers are compared and looked up before the client is used, since it may have
    // disconnected, or the base may have turned to another, between two turns.
    if (client == nullptr || client != _replayClient || !_hasClient(client)) {
        Say("retrieve: the client left after " + std::to_string(_replayNext) + " frames");
        _replaying = false;
        _replay.clear();
        return false;
    }
    KVRNConnection& c = client->connection;
    for (size_t n = 0; n < kReplayPerTurn && _replayNext < _replay.size(); ++n) {
        // A new frame is handed over only when the previous one has left the buffer, so a slow
        // client doesn't have the whole replay piled up in memory. _replayNext marks where the
        // next turn goes on.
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
        if (!c.sendFramePacket(k.id, *k.values, k.timecode)) {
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
    // Taken before the clear, for the message.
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
        // While a replay has frames left the loop sleeps 1 ms at most, so that the next portion
        // isn't held back until the next live frame.
        if (_serviceRetrieval()) {
            wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(1));
        }
        if (hasPendingInput()) {
            wait = Clock::duration::zero();  // requests read already wait for their turn
        }
        if (limited) {
            wait = std::min<Clock::duration>(wait, stopAt - now);
        }
        // A negative timeout would make ppoll fail with EINVAL.
        wait = std::max<Clock::duration>(wait, Clock::duration::zero());

        std::vector<pollfd> fds;
        // Positions matter: the stop descriptor is entry 0 and standard input, while open, entry
        // 1; both are looked up by index below. The socket entries only wake the loop, and
        // checkForEvent does the reading.
        fds.push_back({stopFd, POLLIN, 0});
        if (stdinFd >= 0) {
            fds.push_back({stdinFd, POLLIN, 0});
        }
        for (int fd : socketFDs()) {
            fds.push_back({fd, POLLIN, 0});
        }
        // Clients with output waiting wake the loop once it may leave.
        for (int fd : writeFDs()) {
            fds.push_back({fd, POLLOUT, 0});
        }
        // ppoll takes seconds and nanoseconds apart: a wait of 1.5 s becomes 1 and 500000000.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int ready = ppoll(fds.data(), fds.size(), &ts, nullptr);
        // An interrupted poll is no error: ready is then negative, the results are skipped and the
        // turn goes on.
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
                // A read may end in the middle of a line, so the rest waits in pending: "stat"
                // followed by "us\n" runs "status" once. Lines after "quit" are not run.
                pending.append(buf, static_cast<size_t>(got));
                size_t nl;
                while (!quit && (nl = pending.find('\n')) != std::string::npos) {
                    quit = !command(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
                // No command is near this long; a longer line is garbage.
                if (pending.size() > 4096) {
                    Warn("command line too long, ignored");
                    pending.clear();
                }
            }
        }
        // Stops as soon as there is nothing to handle. What exceeds the limit is picked up next
        // turn, where hasPendingInput makes the wait zero.
        for (int n = 0; n < kEventsPerTurn && !quit && checkForEvent(false); ++n) {
        }
        _reportSaves();
    }
    // Clients are let go and the port closed before the saves are awaited, so a slow disk doesn't
    // keep them connected to a server that no longer plays.
    _replaying = false;
    _closeConnections();
    _stopListening();
    _finishSaves();
    Say("stopped");
    return 0;
}

}  // namespace kvrnserve
