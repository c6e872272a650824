// kvrn-host: loads a device plug-in the way the animation host does and runs a session of
// commands against it.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <signal.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/common/cli.h"
#include "apps/host/host_session.h"

namespace {

// Ends with the "commands" heading because the command list is printed straight after it: main
// writes this text, then HostSession::CommandHelp(), then kUsageEnd. The list comes from the
// session, so a new command needs no edit here.
const char kUsage[] =
    "usage: kvrn-host [options]\n"
    "\n"
    "Loads a device plug-in (dlopen, LIBRARY_INIT, its entry point), creates its\n"
    "\"Boxes/Devices\" entry and the device's layout, runs the input/output pass and the\n"
    "evaluation on their own threads, and runs the commands given with --script and -c.\n"
    "Without either (or with --script -) it reads commands from standard input as they are\n"
    "typed, runs each at once while the host keeps running, and ends at 'quit' or at the end\n"
    "of the input; on a terminal with a prompt and each command's result.\n"
    "\n"
    "options (--opt value or --opt=value):\n"
    "  -h, --help          this text\n"
    "  -V, --version       the program's name and the product version\n"
    "  --plugin PATH       the plug-in (default: ../lib/libdevicekvrn.so beside the\n"
    "                      executable's folder)\n"
    "  --config-dir DIR    the configuration folder (default: $XDG_CONFIG_HOME/kvrn-host,\n"
    "                      else ~/.config/kvrn-host)\n"
    "  --script FILE       run the commands of FILE (may be repeated; - is standard input)\n"
    "  -c, --command \"CMD; CMD\"\n"
    "                      run these commands (may be repeated; --script and -c run in\n"
    "                      the order given)\n"
    "  --log FILE          the device's standard error goes to FILE instead of the console\n"
    "  --eval-rate HZ      evaluations per second (default 60)\n"
    "  --status-every S    while recording, print the device's status line every S seconds\n"
    "\n"
    "commands (separated by ';' or new lines; '#' starts a comment):\n";

// Scripts may rely on the exit statuses given here, so keep them in step with main's return
// values: 1 for a failed command, 2 for bad options, 128 + the signal's number after a signal.
const char kUsageEnd[] =
    "\n"
    "A failed command prints 'kvrn-host: COMMAND: reason' and the exit status is 1 at the end;\n"
    "a wait that times out is a failure, and so is a command whose settings could not be\n"
    "saved. Host messages go to standard error; on a terminal, 'wait' and 'record SECONDS'\n"
    "show a counter that updates in place. Bad options: one line, exit status 2.\n"
    "Every change of the device's connection (connected, on line, streaming, connection lost,\n"
    "reconnecting, reconnected, ...) is one 'kvrn-host: device: ...' line on the console,\n"
    "also with --log.\n"
    "\n"
    "Signals: the first SIGINT or SIGTERM ends the session as 'quit' does (a recording under\n"
    "way is stopped and keyed, the device destroyed, the settings written); the exit status\n"
    "is then 128 + the signal's number. A second one ends the process at once.\n"
    "\n"
    "Settings: each configuration file is DIR/NAME.txt in the configuration folder; the\n"
    "device's is @devicekvrn.txt (section [Main]: ServerIPAddr, WorldScale, SpectatorMode).\n";

// An evaluation rate in Hz: above 0, and at most 10 kHz (a pass every 0.1 ms).
bool ParseRate(const char* text, double* out) {
    // The whole text must be a number: "60" passes, while "60Hz" stops at 'H' and an empty text
    // leaves end at the start. Writing the test as !(v > 0) also turns away NaN, which v <= 0
    // would let through. *out is written only on success, so a failed parse leaves the default
    // rate alone.
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0) || v > 10000) {
        return false;
    }
    *out = v;
    return true;
}

// Finds the plug-in relative to the running executable, not to the working directory:
// /opt/k/bin/kvrn-host gives /opt/k/bin/../lib/libdevicekvrn.so. If the link can't be read, the
// bare file name is returned and dlopen's own search applies.
std::string DefaultPlugin() {
    char buf[PATH_MAX];
    // readlink doesn't end its result with a null, so one byte of the buffer is held back for the
    // one added below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "libdevicekvrn.so";
    }
    buf[n] = '\0';
    std::string exe(buf);
    std::string dir = exe.substr(0, exe.rfind('/'));
    return dir + "/../lib/libdevicekvrn.so";
}

// The first SIGINT or SIGTERM asks the session to end as at "quit" (a recording is stopped and
// keyed, the device destroyed, the settings written); a second one ends the process at once.
void OnStopSignal(int sig) {
    // Only the number is recorded on the first signal; main acts on it later, outside the handler.
    // On the second, the default action is restored before the raise. The signal is blocked while
    // its own handler runs, so the raised one takes effect when this handler returns.
    if (gHostStopSignal != 0) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    gHostStopSignal = sig;
}

// sa_flags stays 0, so SA_RESTART is off: a blocking read or wait that a signal interrupts can
// fail with EINTR instead of resuming, which gives its caller a chance to see gHostStopSignal.
void CatchStopSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) {
        ::sigaction(sig, &sa, nullptr);
    }
}

// Returns false only when the file can't be opened. An empty file is a success with empty text:
// inserting nothing sets the fail bit of the string stream, but s.str() is still "".
bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// Returns the exit status so that main can write "return Usage(...)" for each bad option.
int Usage(const std::string& message) {
    std::fprintf(stderr, "kvrn-host: %s (see kvrn-host --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    // Where a source's commands come from; it decides whether the string beside it is a path
    // (kFile), the commands themselves (kText) or just "-" (kStdin).
    enum SourceKind { kFile, kText, kStdin };
    // Commands in the order given: scripts and -c texts as they appear.
    std::vector<std::pair<SourceKind, std::string>> sources;  // (kind, path or text)
    // Long-only options are numbered from 256 up, above the value of any character, so that they
    // can't be mistaken for 'h', 'V' or 'c' in the switch.
    enum { kPlugin = 256, kConfigDir, kScript, kLog, kEvalRate, kStatusEvery };
    static const struct option longs[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"plugin", required_argument, nullptr, kPlugin},
        {"config-dir", required_argument, nullptr, kConfigDir},
        {"script", required_argument, nullptr, kScript},
        {"command", required_argument, nullptr, 'c'},
        {"log", required_argument, nullptr, kLog},
        {"eval-rate", required_argument, nullptr, kEvalRate},
        {"status-every", required_argument, nullptr, kStatusEvery},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long prints nothing itself. Together with the leading ':' in the option string, which
    // makes a missing argument come back as ':' instead of '?', this leaves the wording to
    // kvrncli::OptionError and keeps errors to one line.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":hVc:", longs, nullptr)) != -1) {
        switch (c) {
            // Help and version act as soon as they are met: options before them have been checked,
            // options after them are not looked at.
            case 'h':
                std::fputs(kUsage, stdout);
                std::fputs(HostSession::CommandHelp().c_str(), stdout);
                std::fputs(kUsageEnd, stdout);
                return 0;
            case 'V':
                std::printf("%s\n", kvrncli::VersionLine("kvrn-host").c_str());
                return 0;
            case kPlugin:
                options.plugin = optarg;
                break;
            case kConfigDir:
                options.configDir = optarg;
                break;
            case kScript:
                // "-" is told apart here, once, so a later kFile entry is known to be a path to
                // open.
                sources.emplace_back(std::string(optarg) == "-" ? kStdin : kFile, optarg);
                break;
            case 'c':
                sources.emplace_back(kText, optarg);
                break;
            case kLog:
                options.log = optarg;
                break;
            case kEvalRate:
                if (!ParseRate(optarg, &options.evalRate)) {
                    return Usage(std::string("--eval-rate: not a rate in Hz: ") + optarg);
                }
                break;
            case kStatusEvery: {
                char* end = nullptr;
                double every = std::strtod(optarg, &end);
                // Same shape as ParseRate: trailing text, zero, negatives and NaN are refused. The
                // upper bound is one day in seconds.
                if (end == optarg || *end != '\0' || !(every > 0) || every > 86400) {
                    return Usage(std::string("--status-every: not a number of seconds: ") + optarg);
                }
                options.statusEvery = every;
                break;
            }
            default:
                return Usage(kvrncli::OptionError(c, argv, longs));
        }
    }
    // getopt_long moves non-option arguments to the end, so a stray word is found here even when
    // options follow it on the command line.
    if (optind < argc) {
        return Usage(std::string("unexpected argument ") + argv[optind]);
    }
    if (sources.empty()) {
        sources.emplace_back(kStdin, "-");
    }
    if (options.plugin.empty()) {
        options.plugin = DefaultPlugin();
    }
    // Scripts are read before anything starts, so a missing one fails fast.
    struct Text {
        // One source ready to run. source is the label handed to RunText along with the commands:
        // the path for a script, "-c" for a command text. For standard input, text is just "-" and
        // goes unused.
        SourceKind kind;
        std::string source, text;
    };
    std::vector<Text> texts;
    for (auto& s : sources) {
        if (s.first == kFile) {
            std::string text;
            if (!ReadFile(s.second, &text)) {
                std::fprintf(stderr, "kvrn-host: --script: cannot read %s\n", s.second.c_str());
                return 2;
            }
            texts.push_back({kFile, s.second, text});
        } else {
            texts.push_back({s.first, s.first == kText ? "-c" : "stdin", s.second});
        }
    }
    // The host keeps the console for its own messages; the device's standard error may go
    // to the log file.
    FILE* messages = stderr;
    if (!options.log.empty()) {
        // Opened before the session exists, so a bad path ends the run with status 2 and no
        // plug-in loaded. An existing log is emptied.
        int logFd = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) {
            std::fprintf(stderr, "kvrn-host: --log: cannot open %s: %s\n", options.log.c_str(),
                         std::strerror(errno));
            return 2;
        }
        // The console must be duplicated before dup2 below replaces descriptor 2; afterwards
        // nothing would refer to it any more.
        int console = ::dup(2);
        if (console >= 0) {
            ::fcntl(console, F_SETFD, FD_CLOEXEC);
            messages = ::fdopen(console, "w");
        }
        // When no stream could be made for the duplicate, descriptor 2 is left on the console so
        // that the host's own messages can still be seen there.
        if (messages == nullptr) {
            messages = stderr;
        } else {
            // Text still buffered for the console has to leave before descriptor 2 changes, or it
            // would end up in the log.
            std::fflush(stderr);
            ::dup2(logFd, 2);
        }
        ::close(logFd);
    }
    if (messages != stderr) {
        // Lines the device means for the user reach the console as well as the log.
        HostSDK::FBHostSetConsole(messages, "kvrn-host: device: ");
    }
    // Installed before the session opens, so a signal during start-up is recorded too instead of
    // killing the process with the device half created.
    CatchStopSignals();
    bool ok = true;
    {
        // The inner block fixes the order: the session is destroyed while the messages stream and
        // the device's console hook are still in place, and only then is the hook removed.
        HostSession session(messages);
        if (!session.Open(options)) {
            std::fflush(nullptr);
            return 1;
        }
        // A failed source makes the exit status 1 but doesn't stop the ones after it; only a quit
        // request does.
        for (auto& t : texts) {
            bool done = t.kind == kStdin
                            ? session.RunInteractive(STDIN_FILENO, ::isatty(STDIN_FILENO) == 1)
                            : session.RunText(t.text, t.source);
            if (!done) {
                ok = false;
            }
            if (session.QuitRequested()) {
                break;
            }
        }
        // Copied once so that the test and the printed name agree even if another signal arrives.
        // The line is flushed before Close so that it appears before the work of ending the
        // session starts.
        int sig = gHostStopSignal;
        if (sig != 0) {
            std::fprintf(messages,
                         "kvrn-host: %s: ending the session (a second one ends it at once)\n",
                         sig == SIGINT ? "SIGINT" : "SIGTERM");
            std::fflush(messages);
        }
        session.Close();
    }
    HostSDK::FBHostSetConsole(nullptr, "");
    std::fflush(nullptr);
    // A signal outranks a failed command: SIGINT gives 128 + 2 = 130 and SIGTERM 128 + 15 = 143,
    // even when ok is false.
    if (gHostStopSignal != 0) {
        return 128 + gHostStopSignal;
    }
    return ok ? 0 : 1;
}
