// kvrn-serve: plays a BVH clip to KVRN clients. See kServeUsage.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/common/cli.h"
#include "apps/server/clip_description.h"
#include "apps/server/clip_server.h"
#include "apps/server/serve_options.h"
#include "apps/server/serve_output.h"
#include "apps/server/serve_timecode.h"
#include "bvh/bvh.h"

#ifndef KVRN_DEFAULT_CLIP
#define KVRN_DEFAULT_CLIP "data/131_01.bvh"
#endif

namespace {

// The signal handler takes no argument of ours, so the pipe has to be global. The handler writes
// to end 1, and main passes end 0 to ClipServer::run as its stopFd.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    // Nothing to do if the pipe is full: a stop is pending already.
    ssize_t ignored = write(g_stopPipe[1], &byte, 1);
    (void)ignored;
}

// Returns the status it was given, so main can print and leave in one statement. The callers pass
// 2 for a bad command line and 1 for trouble with the clip or the signal pipe.
int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "kvrn-serve: %s\n", message.c_str());
    return status;
}

bool InstallSignals(std::string* error) {
    // The pipe must exist before the handlers are installed, or an early signal would write to
    // descriptor -1.
    if (pipe(g_stopPipe) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Non-blocking matters most for the write end: a handler stuck on a full pipe would hang the
    // thread it interrupted.
    for (int fd : g_stopPipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A client that vanishes must not end the server through a write.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

bool JointExists(const bvh::Clip& skeleton, const std::string& name) {
    return skeleton.findJoint(name) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kvrnserve;
    // When stdout is a pipe or a file it would be fully buffered, and a program waiting for the
    // "listening on port N" line might not see it for a long time. This has to come before the
    // first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ServeOptions options;
    std::string error;
    if (!ParseServeOptions(argc, argv, &options, &error)) {
        return Fail(2, error + " (see kvrn-serve --help)");
    }
    if (options.help) {
        std::fputs(kServeUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", kvrncli::VersionLine("kvrn-serve").c_str());
        return 0;
    }
    const std::string path = options.clipPath.empty() ? KVRN_DEFAULT_CLIP : options.clipPath;
    bvh::Clip clip;
    if (!bvh::ReadFile(path, &clip, &error)) {
        return Fail(1, error);
    }
    if (clip.frameCount() == 0) {
        return Fail(1, path + ": the clip has no frames");
    }
    // Checked like --rate: a frame time outside it would flood the clients or
    // overflow the playback clock.
    const double clipRate = clip.frameRate();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // clip's own rate is checked even when --rate is given.
    if (!(clipRate >= kMinRate && clipRate <= kMaxRate)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      ":%lld: Frame Time %g is out of range (%g to %g seconds, a rate of %g to %g "
                      "frames per second)",
                      clip.frameTimeLine, clip.frameTime, 1 / kMaxRate, 1 / kMinRate, kMinRate,
                      kMaxRate);
        return Fail(1, path + text);
    }
    // Without --characters the count is 0, which gives one copy and a false last argument;
    // --characters 1 also gives one copy but passes true. The joint names in --property and
    // --attach are looked up in this replicated skeleton, not in the clip.
    bvh::Clip skeleton =
        ReplicateSkeleton(clip, std::max(1, options.characters), options.characters > 0);
    std::string problem = StreamableProblem(skeleton);
    if (!problem.empty()) {
        return Fail(1, path + ": " + problem);
    }
    for (const auto& p : options.properties) {
        if (!JointExists(skeleton, p.joint)) {
            return Fail(2, "--property: no joint named \"" + p.joint + "\"");
        }
    }
    for (const auto& a : options.attachments) {
        if (!JointExists(skeleton, a.first)) {
            return Fail(2, "--attach: no joint named \"" + a.first + "\"");
        }
    }
    const TimecodeRate& tcRate = TimecodeRateOf(options);
    const TimecodeLabel start = StartTimecodeOf(options);
    // At 29.97 the frame field runs from 0 to 29, so 00:00:00:30 stops here. The CountOf check
    // below then catches labels that drop-frame counting skips, such as 00:01:00:00 at 29.97df.
    if (start.frames >= tcRate.nominal) {
        return Fail(2, "--timecode-start: the frame field must be below " +
                           std::to_string(tcRate.nominal) + " at " + tcRate.name);
    }
    if (CountOf(tcRate, start) < 0) {
        return Fail(2, "--timecode-start: " + TimecodeText(start, tcRate.drop) +
                           " is no drop-frame label (frames 00 and 01 are skipped at the start "
                           "of every minute except every tenth)");
    }
    struct stat st;
    if (stat(options.saveDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(2, "--save-dir: \"" + options.saveDir + "\" is not a folder");
    }
    if (!InstallSignals(&error)) {
        return Fail(1, error);
    }
    StartOutput();
    int status = 1;
    {
        // The inner block destroys the server before StopOutput, so its destructor can still
        // print. The server keeps a reference to clip, which therefore has to outlive it. If
        // listen fails, status stays 1.
        ClipServer server(options, clip, std::move(skeleton));
        if (server.listen()) {
            status = server.run(STDIN_FILENO, g_stopPipe[0]);
        }
    }
    StopOutput();
    return status;
}
