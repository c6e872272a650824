// kvrn-view: KVRN streams and BVH files as live 3-D skeletons in a browser.

#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/cli.h"
#include "apps/view/file_player.h"
#include "apps/view/hub.h"
#include "apps/view/stream_source.h"
#include "apps/view/web.h"
#include "bvh/bvh.h"

namespace {

const int kDefaultPort = 8161;

const char* const kUsage =
    "usage: kvrn-view --server HOST[:PORT] [--port N] [--bind ADDR]\n"
    "       kvrn-view FILE.bvh [FILE2.bvh ...] [--port N] [--bind ADDR]\n"
    "\n"
    "Shows a KVRN stream, or BVH files, as 3-D skeletons in a browser, with the\n"
    "stream's health beside them. Open the address it prints.\n"
    "\n"
    "  --server HOST[:PORT]  connect to a KVRN server (port 4161 by default) as a\n"
    "                        spectator: it asks for the stream, binds nothing and\n"
    "                        sends no marks; it reconnects whenever the connection\n"
    "                        ends, after 0.25 s, doubling up to 1 s\n"
    "  FILE.bvh ...          play the files instead, overlaid frame by frame in\n"
    "                        step at the first file's rate, each in its own colour;\n"
    "                        with two files the page shows their largest joint\n"
    "                        distance at the current frame\n"
    "  --port N              HTTP port (default 8161); 0 picks a free one\n"
    "  --bind ADDR           address to serve on (default 127.0.0.1, this machine\n"
    "                        only; 0.0.0.0 for every interface)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the tool's name and the product version\n"
    "\n"
    "Prints \"viewing on http://ADDR:PORT/\" once serving. Ctrl-C ends it.\n"
    "Exit status: 0 after Ctrl-C or SIGTERM, 2 bad arguments or files, 1 serving failed.\n";

// Returns the exit status for bad arguments, so that main can report and leave in one statement.
int Usage(const std::string& message) {
    std::fprintf(stderr, "kvrn-view: %s (see kvrn-view --help)\n", message.c_str());
    return 2;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Checks the arguments and reads the clips before it opens anything, then uses three threads: this
// one serves pages, one feeds the hub, one waits for signals. Stopping goes through the signal
// thread both on Ctrl-C and when the server ends by itself.
int main(int argc, char** argv) {
    std::string server;
    std::string bindAddress = "127.0.0.1";
    int port = kDefaultPort;
    static const option kOptions[] = {
        {"server", required_argument, nullptr, 's'}, {"port", required_argument, nullptr, 'p'},
        {"bind", required_argument, nullptr, 'b'},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0}};
    // Turns off getopt's own messages. The leading ':' in the option string makes a missing
    // argument return ':' and an unknown option '?'; both reach the default case.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hV", kOptions, nullptr)) != -1) {
        switch (c) {
            case 's':
                server = optarg;
                if (server.empty()) {
                    return Usage("--server needs HOST[:PORT]");
                }
                break;
            case 'p': {
                char* end = nullptr;
                // strtol sets errno on overflow but does not clear it on success. The checks below
                // turn away an empty value, trailing text such as "80x", overflow and numbers
                // outside the range.
                errno = 0;
                long v = std::strtol(optarg, &end, 10);
                if (!*optarg || *end || errno || v < 0 || v > 65535) {
                    return Usage("invalid value \"" + std::string(optarg) +
                                 "\" for --port (0 to 65535)");
                }
                port = static_cast<int>(v);
                break;
            }
            case 'b':
                bindAddress = optarg;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return 0;
            case 'V':
                std::printf("%s\n", kvrncli::VersionLine("kvrn-view").c_str());
                return 0;
            default:
                return Usage(kvrncli::OptionError(c, argv, kOptions));
        }
    }
    // getopt_long has moved the non-option arguments to the end, so files may stand before or
    // after the options.
    std::vector<std::string> files(argv + optind, argv + argc);
    // Equal means that both were given or neither was; exactly one source is allowed.
    if (server.empty() == files.empty()) {
        return Usage(server.empty() ? "give --server HOST[:PORT] or BVH files"
                                    : "give --server or BVH files, not both");
    }

    std::vector<bvh::Clip> clips;
    std::vector<std::string> names;
    for (const std::string& f : files) {
        bvh::Clip clip;
        std::string error;
        if (!bvh::ReadFile(f, &clip, &error)) {
            std::fprintf(stderr, "kvrn-view: %s\n", error.c_str());
            return 2;
        }
        // FilePlayer relies on this: with no frames, frameCount() - 1 would wrap round to a huge
        // index, and the playhead's modulo could divide by zero.
        if (clip.frameCount() == 0) {
            std::fprintf(stderr, "kvrn-view: %s: the clip has no frames\n", f.c_str());
            return 2;
        }
        std::fprintf(stderr, "kvrn-view: read %s (%zu joints, %zu frames at %.6g Hz)\n", f.c_str(),
                     clip.joints.size(), clip.frameCount(), clip.frameRate());
        clips.push_back(std::move(clip));
        names.push_back(BaseName(f));
    }

    // Signals go to one thread that sigwaits for them; every other thread,
    // started below, inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the browser has closed then fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    kvrnview::Hub hub;
    std::unique_ptr<kvrnview::FilePlayer> player;
    std::unique_ptr<kvrnview::StreamSource> stream;
    // Clips exist exactly when files were given, since a file that could not be read has already
    // ended the program. The source not chosen stays null, and the threads below pick by that.
    if (!clips.empty()) {
        player.reset(new kvrnview::FilePlayer(std::move(clips), std::move(names), &hub));
    } else {
        stream.reset(new kvrnview::StreamSource(server, &hub));
    }
    kvrnview::WebServer web(&hub, player.get());
    std::string error;
    // Binds before any thread starts, so a failure can simply return; destroying a std::thread
    // that is still joinable would abort the program.
    if (!web.bind(bindAddress, port, &error)) {
        std::fprintf(stderr, "kvrn-view: %s\n", error.c_str());
        return 2;
    }

    std::thread source([&] {
        if (player) {
            player->run();
        } else {
            stream->run();
        }
    });
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (sig == SIGINT || sig == SIGTERM) {
            std::fprintf(stderr, "kvrn-view: stopping\n");
        }
        if (player) {
            player->stop();
        } else {
            stream->stop();
        }
        web.stop();
    });

    std::printf("viewing on http://%s:%d/\n", bindAddress.c_str(), web.port());
    // A piped stdout is fully buffered, so without this a program waiting for the address would
    // not see it.
    std::fflush(stdout);
    bool served = web.serve();
    // SIGTERM is blocked in the signal thread, so it stays pending there even if sigwait has not
    // been reached yet.
    if (!served) {
        // Serving ended by itself: wake the signal thread so that it stops the rest.
        pthread_kill(signals.native_handle(), SIGTERM);
    }
    // The signal thread tells the source to stop, so it is joined first. Both threads use main's
    // locals by reference and must end before it returns.
    signals.join();
    source.join();
    return served ? 0 : 1;
}
