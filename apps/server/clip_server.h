// ClipServer: the KVRN server of kvrn-serve. It plays a BVH clip as frames
// paced by a monotonic clock, keeps what it streamed for retrieval and save
// requests, and prints what clients tell it. One thread drives everything
// through run(); nothing here blocks longer than the next frame is due.
#ifndef KVRN_APPS_SERVER_CLIP_SERVER_H
#define KVRN_APPS_SERVER_CLIP_SERVER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/serve_options.h"
#include "apps/server/serve_timecode.h"
#include "bvh/bvh.h"
#include "protocol/kvrn.h"

namespace kvrnserve {

// The timecode rate and first label the options ask for.
const TimecodeRate& TimecodeRateOf(const ServeOptions& options);
TimecodeLabel StartTimecodeOf(const ServeOptions& options);

class ClipServer : public KVRNServer {
  public:
    // REQUIRES: StreamableProblem(skeleton) is "", clip has frames,
    // skeleton is the clip's skeleton replicated (ReplicateSkeleton), and
    // StartTimecodeOf(options) is a label at TimecodeRateOf(options).
    ClipServer(const ServeOptions& options, const bvh::Clip& clip, bvh::Clip skeleton);
    ~ClipServer() override;

    // Listens on the options' port; false after printing why.
    bool listen();
    // The loop: clients, stdin commands (when stdinFd >= 0), frames, the
    // retrieval in progress, until quit, --duration or a byte on stopFd (the
    // signal pipe). Returns the exit status.
    int run(int stdinFd, int stopFd);

    // One line of standard input; false for "quit".
    bool command(const std::string& line);

    double rate() const { return _rate; }

  protected:
    void _firstClientConnected() override;
    void _lastClientDisconnected() override;
    void _error(const char* message) override;
    void _getAnimationData(AnimationData& data, JointAttachments& attachments,
                           JointPropertyValues& properties) override;
    void _startStreaming() override;
    void _stopStreaming() override;
    void _startRetrieving() override;
    void _stopRetrieving() override;
    void _markReceived(const MarkData& mark) override;
    void _jointAttachmentsChanged() override;
    void _onLineRequested(bool on) override;
    void _save(const std::string& name) override;
    void _flush() override;

  private:
    struct Kept {
        int id;
        Timecode timecode;
        // Shared with the saves that are waiting to be written.
        std::shared_ptr<const std::vector<float>> values;
    };
    // A save that waits for, or is in, the background writer.
    struct SaveJob {
        std::string file;  // name in the save folder
        bvh::Clip skeleton;
        double frameTime = 0;
        std::vector<std::shared_ptr<const std::vector<float>>> frames;
        int firstId = 0, lastId = 0;
    };
    typedef std::chrono::steady_clock Clock;

    void _switchOnLine(bool on);
    // Starts the clip from its first frame if a client streams and nothing
    // plays yet.
    void _maybeStartPlayback();
    void _startPlayback();
    // Sends every frame that is due by now; the time until the next one.
    Clock::duration _playDue(Clock::time_point now);
    void _playOneFrame();
    Timecode _timecodeFor(int frameId) const;
    // The kept frames from the last start mark to the last end mark after it
    // (or to the newest frame); empty without a start mark.
    std::vector<const Kept*> _markedFrames() const;
    // Sends a slice of the retrieval in progress; true while it goes on.
    bool _serviceRetrieval();
    void _endRetrieval();
    void _printStatus();
    // The background writer: takes jobs one at a time until told to stop
    // and nothing waits.
    void _saverLoop();
    // Writes one job; the line to print (ok: "saved ...", else why not).
    std::string _writeSave(const SaveJob& job, bool* ok) const;
    // Prints what the writer finished since the last call.
    void _reportSaves();
    // Lets the writer finish every waiting save, then ends it.
    void _finishSaves();
    std::string _timecodeText(const Timecode& tc) const;

    ServeOptions _options;
    const bvh::Clip& _clip;
    bvh::Clip _skeleton;
    AnimationData _description;
    JointAttachments _owned;        // from --attach: never forgotten
    JointAttachments _attachments;  // _owned with what connected clients report over it
    JointAttachments _reported;     // the clients' reports, as last printed
    JointPropertyValues _properties;
    double _rate;
    TimecodeStamper _stamper;
    int _copies;

    // Playback.
    bool _started = false;   // the clip has begun playing
    bool _playing = false;   // frames are being produced
    size_t _clipFrame = 0;   // next frame of the clip
    long long _played = 0;   // frames since the clip (re)started
    long long _dropped = 0;  // of those, left out of the live stream by --drop-every
    int _nextId = 1;
    Clock::time_point _origin;  // when tick 0 was due
    long long _ticks = 0;       // frames produced since _origin

    std::deque<Kept> _kept;
    size_t _keptLimit;

    // Marks as received: the last start, and the last end after it.
    bool _haveStart = false;
    int _startId = 0;
    bool _haveEnd = false;
    int _endId = 0;

    // Retrieval in progress.
    bool _replaying = false;
    ClientData* _replayClient = nullptr;  // compared only, never followed once gone
    std::vector<Kept> _replay;
    size_t _replayNext = 0;

    // Saves. The serving thread queues jobs and prints the outcomes; the
    // writer thread only reads its job and the options' save folder and bounds.
    std::map<unsigned long long, long long> _savesBy;  // client serial -> saves asked
    std::thread _saver;
    std::mutex _saveMutex;
    std::condition_variable _saveWake;
    std::deque<std::unique_ptr<SaveJob>> _saveJobs;  // waiting, under _saveMutex
    bool _saving = false;                            // a job is being written, under _saveMutex
    bool _stopSaver = false;                         // under _saveMutex
    std::vector<std::pair<bool, std::string>> _saveOutcomes;  // under _saveMutex
};

}  // namespace kvrnserve

#endif  // KVRN_APPS_SERVER_CLIP_SERVER_H
