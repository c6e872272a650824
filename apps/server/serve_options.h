// Command line of kvrn-serve.
#ifndef KVRN_APPS_SERVER_SERVE_OPTIONS_H
#define KVRN_APPS_SERVER_SERVE_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

namespace kvrnserve {

struct ServeOptions {
    std::string clipPath;  // empty: the bundled sample
    int port = 4161;       // 0 picks a free port
    double rate = 0;       // frames per second; 0: the clip's own rate
    int characters = 0;    // 0: one copy without prefixes
    bool loop = false;
    long long frames = 0;                 // 0: no limit
    int startTimecode[4] = {0, 0, 0, 0};  // hours, minutes, seconds, frames
    std::string timecodeRate;             // a FindTimecodeRate name; empty: the default
    bool offline = false;
    struct Property {
        std::string joint, name, value;
    };
    std::vector<Property> properties;
    std::vector<std::pair<std::string, std::string>> attachments;  // joint, model
    std::string saveDir = ".";
    long long dropEvery = 0;  // 0: drop nothing
    double duration = 0;      // seconds; 0: run until told to stop
    // How long a client may take over the rest of a request once it has begun;
    // the loop waits that long for it, so every other client's frames do too.
    // Requests are a few bytes: a healthy client's always arrive well within it.
    int clientTimeoutMs = 250;
    // Bounds against clients that do not read or ask for much.
    long long clientQueueMiB = 4;     // output that may wait for a client that does not read
    long long saveMaxFrames = 30000;  // frames in one save
    long long savesPerClient = 100;   // saves one connection may ask for
    long long saveMinFreeMiB = 512;   // free space a save leaves in the save folder
    bool help = false;
    bool version = false;
};

// Playback rates kvrn-serve accepts, from --rate or a clip's frame time.
constexpr double kMinRate = 0.01;
constexpr double kMaxRate = 1000;

extern const char* const kServeUsage;

// False with a message naming the offending argument.
bool ParseServeOptions(int argc, const char* const* argv, ServeOptions* options,
                       std::string* error);

}  // namespace kvrnserve

#endif  // KVRN_APPS_SERVER_SERVE_OPTIONS_H
