// kvrn-host: loads a device plug-in the way the animation host does and runs a session of
// commands against it.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/host/host_session.h"

namespace {

const char kUsage[] =
    "usage: kvrn-host [options]\n"
    "\n"
    "Loads a device plug-in (dlopen, LIBRARY_INIT, its entry point), creates its\n"
    "\"Boxes/Devices\" entry and the device's layout, runs the input/output pass and the\n"
    "evaluation on their own threads, and runs the commands given with --script and -c.\n"
    "\n"
    "options:\n"
    "  --help              this text\n"
    "  --plugin PATH       the plug-in (default: ../lib/libdevicekvrn.so beside the\n"
    "                      executable's folder)\n"
    "  --config-dir DIR    the configuration folder (default: $XDG_CONFIG_HOME/kvrn-host,\n"
    "                      else ~/.config/kvrn-host)\n"
    "  --script FILE       run the commands of FILE (may be repeated)\n"
    "  -c \"CMD; CMD\"       run these commands (may be repeated; --script and -c run in\n"
    "                      the order given)\n"
    "  --log FILE          the device's standard error goes to FILE instead of the console\n"
    "  --eval-rate HZ      evaluations per second (default 60)\n"
    "\n"
    "commands (separated by ';' or new lines; '#' starts a comment):\n";

const char kUsageEnd[] =
    "\n"
    "A failed command prints 'kvrn-host: COMMAND: reason' and the exit status is 1 at the end;\n"
    "a wait that times out is a failure. Host messages go to standard error.\n"
    "\n"
    "Settings: each configuration file is DIR/NAME.txt in the configuration folder; the\n"
    "device's is @devicekvrn.txt (section [Main]: ServerIPAddr, WorldScale, SpectatorMode).\n";

bool ParseRate(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0) || v > 10000) {
        return false;
    }
    *out = v;
    return true;
}

std::string DefaultPlugin() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return "libdevicekvrn.so";
    }
    buf[n] = '\0';
    std::string exe(buf);
    std::string dir = exe.substr(0, exe.rfind('/'));
    return dir + "/../lib/libdevicekvrn.so";
}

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

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    // Commands in the order given: scripts and -c texts as they appear.
    std::vector<std::pair<bool, std::string>> sources;  // (is file, text or path)
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* flag) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kvrn-host: %s needs a value (see --help)\n", flag);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(HostSession::CommandHelp().c_str(), stdout);
            std::fputs(kUsageEnd, stdout);
            return 0;
        } else if (a == "--plugin") {
            options.plugin = value("--plugin");
        } else if (a == "--config-dir") {
            options.configDir = value("--config-dir");
        } else if (a == "--script") {
            sources.emplace_back(true, value("--script"));
        } else if (a == "-c") {
            sources.emplace_back(false, value("-c"));
        } else if (a == "--log") {
            options.log = value("--log");
        } else if (a == "--eval-rate") {
            const char* v = value("--eval-rate");
            if (!ParseRate(v, &options.evalRate)) {
                std::fprintf(stderr, "kvrn-host: --eval-rate: not a rate in Hz: %s\n", v);
                return 2;
            }
        } else {
            std::fprintf(stderr, "kvrn-host: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (options.plugin.empty()) {
        options.plugin = DefaultPlugin();
    }
    // Scripts are read before anything starts, so a missing one fails fast.
    std::vector<std::pair<std::string, std::string>> texts;  // (source name, text)
    for (auto& s : sources) {
        if (s.first) {
            std::string text;
            if (!ReadFile(s.second, &text)) {
                std::fprintf(stderr, "kvrn-host: --script: cannot read %s\n", s.second.c_str());
                return 2;
            }
            texts.emplace_back(s.second, text);
        } else {
            texts.emplace_back("-c", s.second);
        }
    }
    // The host keeps the console for its own messages; the device's standard error may go
    // to the log file.
    FILE* messages = stderr;
    if (!options.log.empty()) {
        int logFd = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0) {
            std::fprintf(stderr, "kvrn-host: --log: cannot open %s: %s\n", options.log.c_str(),
                         std::strerror(errno));
            return 2;
        }
        int console = ::dup(2);
        if (console >= 0) {
            ::fcntl(console, F_SETFD, FD_CLOEXEC);
            messages = ::fdopen(console, "w");
        }
        if (messages == nullptr) {
            messages = stderr;
        } else {
            std::fflush(stderr);
            ::dup2(logFd, 2);
        }
        ::close(logFd);
    }
    bool ok = true;
    {
        HostSession session(messages);
        if (!session.Open(options)) {
            std::fflush(nullptr);
            return 1;
        }
        for (auto& t : texts) {
            if (!session.RunText(t.second, t.first)) {
                ok = false;
            }
            if (session.QuitRequested()) {
                break;
            }
        }
        session.Close();
    }
    std::fflush(nullptr);
    return ok ? 0 : 1;
}
