// The commands of kvrn-host.
#include "apps/host/host_session.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "apps/common/cli.h"

using namespace HostSDK;

// Of a type that a signal handler may write. A nonzero value ends the waits of IdleUntil, keeps
// RunText from starting further commands and makes RunCommand forgive the command that was cut
// short. No function here sets it back to 0.
volatile std::sig_atomic_t gHostStopSignal = 0;

namespace {

const char kTable[] = "CharSpreadsheet";

bool ParseNumber(const std::string& s, double* out) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

// A count of rows, characters or samples; a million is beyond any session.
bool ParseCount(const std::string& s, int* out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    // On overflow strtol returns a limit of long, which the range test refuses, so errno needs no
    // look.
    if (s.empty() || end != s.c_str() + s.size() || v < 0 || v > 1000000) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// A wait of at most a day.
bool ParseSeconds(const std::string& s, double* out) {
    // OUT is written before the range is checked, so after a false it may hold a refused value
    // such as -1.
    return ParseNumber(s, out) && *out >= 0 && *out <= 86400;
}

bool ParseOnOff(const std::string& s, bool* out) {
    if (s == "on") {
        *out = true;
        return true;
    }
    if (s == "off") {
        *out = false;
        return true;
    }
    return false;
}

FBAnimationNode* OutputNode(FBDevice* device, const char* name) {
    if (device == nullptr) {
        return nullptr;
    }
    for (FBAnimationNode* n : device->GetOutputNodes()) {
        if (n->Name.AsString() == name) {
            return n;
        }
    }
    return nullptr;
}

}  // namespace

// Splits one command into words at spaces, tabs and carriage returns, so a line that ends in CR LF
// leaves no stray character. Quotes group text and are dropped; they may start in the middle of a
// word: a"b c"d is the single word ab cd. There is no escape character. An open quote gives an
// empty list and the error text, by which the caller tells it from a blank command.
std::vector<std::string> SplitWords(const std::string& command, std::string* error) {
    std::vector<std::string> words;
    std::string cur;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
            // Set at the opening quote and not at the first character, so "" counts as an empty
            // word.
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) {
                words.push_back(cur);
                cur.clear();
                inWord = false;
            }
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (quoted) {
        if (error)
            *error = "unterminated quote";
        return {};
    }
    if (inWord) {
        words.push_back(cur);
    }
    return words;
}

HostSession::~HostSession() {
    Close();
}

void HostSession::Message(const std::string& text) {
    std::fprintf(_out, "kvrn-host: %s\n", text.c_str());
    std::fflush(_out);
}

// Sets up the session step by step: settings directory and error handler, plug-in, device, layout,
// threads. The handler is in place before the plug-in loads, so a settings write that fails during
// the load is reported too. Returns false when the plug-in or the device cannot be had; a missing
// layout is reported but accepted.
bool HostSession::Open(const HostOptions& options) {
    _statusEvery = options.statusEvery;
    if (!options.configDir.empty()) {
        FBHostSetConfigDirectory(options.configDir);
    }
    _consoleTerminal = ::isatty(::fileno(_out)) == 1;
    _logFile = !options.log.empty();
    // A settings write that failed is said on the console and in the device's log, and fails
    // the command that caused it.
    FBHostSetConfigErrorHandler([this](const std::string& line) {
        // The counter is how RunCommand learns of the failure, since the handler has no return
        // value to carry it. A failure outside a command is printed without a command name.
        ++_configFailures;
        Message(_command.empty() ? line : _command + ": " + line);
        if (_logFile) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        }
    });
    std::string error;
    if (!_host.LoadPlugin(options.plugin, &error)) {
        Message(error);
        return false;
    }
    _device = _host.CreateDevice(nullptr, nullptr, &error);
    if (_device == nullptr) {
        Message("cannot create the device: " + error);
        return false;
    }
    _layout = _host.CreateLayout(_device, &error);
    if (_layout == nullptr) {
        // Not an end: NeedLayout asks for the layout again when a command needs one.
        Message("the device has no layout: " + error);
    }
    _host.StartThreads(options.evalRate);
    Idle();
    _open = true;
    return true;
}

// A running recording is ended first, then the threads stop before the device they work with is
// destroyed. The error handler goes last, so a settings write that fails while the device is torn
// down is still reported, and afterwards no callback holds a pointer to this session.
void HostSession::Close() {
    if (!_open) {
        return;
    }
    _open = false;
    if (_host.IsRecording()) {
        _host.RecordStop();
    }
    _host.StopThreads();
    if (_device != nullptr) {
        _host.DestroyDevice(_device);
        _device = nullptr;
        _layout = nullptr;
    }
    FBHostSetConfigErrorHandler(nullptr);
}

// One turn of the main loop. Waits, commands and the interactive loop come through here, which
// keeps the plug-in's UI running and connection changes printed while a command is busy.
void HostSession::Idle() {
    _host.RunUIIdle();
    ReportConnection();
}

std::string HostSession::DeviceText(const char* property) const {
    FBProperty* p = _device != nullptr ? _device->PropertyList.Find(property) : nullptr;
    return p != nullptr ? p->AsString().str() : std::string();
}

// Returns the first component, or 0 when there is no device or no such property. GetDoubles is
// told no size, so the array has room for a property of three parts.
double HostSession::DeviceNumber(const char* property) const {
    FBProperty* p = _device != nullptr ? _device->PropertyList.Find(property) : nullptr;
    double v[3] = {0, 0, 0};
    if (p != nullptr && p->GetDataDimension() >= 1) {
        p->GetDoubles(v);
    }
    return v[0];
}

// Prints connection events not yet shown and, while recording, a status line at the set interval.
// _eventsShown is the count of events already dealt with; _nextStatus and _wasRecording carry the
// status timing from one call to the next.
void HostSession::ReportConnection() {
    if (_device == nullptr) {
        return;
    }
    // The device numbers its events from 1 since its last start and keeps the last few in
    // "Connection Event Log", one "N TEXT" line each.
    long long count = static_cast<long long>(DeviceNumber("Connection Events"));
    // A count below what was shown means that the device began numbering again, so its events are
    // printed from 1.
    if (count < _eventsShown) {
        _eventsShown = 0;
    }
    if (count > _eventsShown) {
        std::string log = DeviceText("Connection Event Log");
        long long first = -1;
        std::size_t at = 0;
        while (at < log.size()) {
            std::size_t nl = log.find('\n', at);
            std::string line =
                log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? log.size() : nl + 1;
            std::size_t space = line.find(' ');
            if (space == std::string::npos) {
                continue;
            }
            long long n = std::atoll(line.c_str());
            if (first < 0) {
                first = n;
                // The log has dropped events if its oldest number is not the one expected next:
                // with 3 shown and 7 the oldest, 7 - 3 - 1 = 3 events (4, 5 and 6) are gone.
                if (first > _eventsShown + 1) {
                    Message("device: " + std::to_string(first - _eventsShown - 1) +
                            " earlier connection changes not shown");
                }
            }
            if (n > _eventsShown) {
                Message("device: " + line.substr(space + 1));
            }
        }
        _eventsShown = count;
    }
    bool recording = _host.IsRecording();
    auto now = std::chrono::steady_clock::now();
    auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(_statusEvery));
    // The first status line is due one interval after the recording was noticed, not at once.
    if (recording && !_wasRecording) {
        _nextStatus = now + every;
    }
    _wasRecording = recording;
    if (recording && _statusEvery > 0 && now >= _nextStatus) {
        Message("status: " + DeviceText("Connection Status"));
        // Adding the interval to the due time, not to now, keeps the lines evenly spaced. After a
        // long stall the missed ones are dropped: with an interval of 10 s and a line due at 20 s,
        // a check at 45 s moves the next from 30 to 55 s.
        _nextStatus += every;
        if (_nextStatus < now) {
            _nextStatus = now + every;
        }
    }
}

// Runs the host until DONE holds, a stop signal arrives or time runs out. With a DONE, true means
// that it held. Without one the wait itself is the purpose, so reaching the deadline is true and a
// signal is false. DONE is tested after Idle and before the deadline, so a wait of 0 seconds still
// gets one look and a condition met in the last turn counts.
bool HostSession::IdleUntil(double seconds, const std::function<bool()>& done,
                            const std::function<std::string(double left)>& progress) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    const bool show = progress && _consoleTerminal;
    // Waits that end at once show nothing.
    Clock::time_point nextShow = Clock::now() + std::chrono::milliseconds(200);
    bool shown = false;
    bool result;
    for (;;) {
        Idle();
        if (done && done()) {
            result = true;
            break;
        }
        if (gHostStopSignal != 0) {
            result = false;
            break;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            result = !done;
            break;
        }
        if (show && now >= nextShow) {
            // One line, rewritten in place: carriage return, the text, clear to the end.
            double left = std::chrono::duration<double>(deadline - now).count();
            std::fprintf(_out, "\r%s\033[K", progress(left).c_str());
            std::fflush(_out);
            shown = true;
            nextShow = now + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (shown) {
        std::fputs("\r\033[K", _out);
        std::fflush(_out);
    }
    return result;
}

long long HostSession::SamplesSince(long long start) const {
    return _device->GetSamplesReceived() - start;
}

// Finds the name prefix that tells apart characters shown under one label. Example: rows 0 and 1
// both read "Hips" and the device has "MT1_Hips Trans" and "MT2_Hips Trans". For row 1 the first
// loop counts one earlier "Hips"; the second passes over the first node, counts down to 0 and
// returns "MT2_". An empty result can mean no prefix, no such row or no matching node.
std::string HostSession::RowPrefix(int row) {
    std::string error;
    FBSpread* table = Table(&error);
    if (table == nullptr || row < 0 || row >= table->GetRowCount()) {
        return "";
    }
    // The table shows root names without their prefix; the device's output nodes carry the
    // streamed names ("MT2_Hips Trans"). The n-th row of a name is the n-th root node of it.
    const std::string label = table->GetRowCaption(row).str();
    int occurrence = 0;
    for (int r = 0; r < row; ++r) {
        occurrence += table->GetRowCaption(r).str() == label;
    }
    const std::string suffix = label + " Trans";
    for (FBAnimationNode* n : _device->GetOutputNodes()) {
        std::string name = n->Name.AsString().str();
        if (name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::string prefix = name.substr(0, name.size() - suffix.size());
        // The device's rule: "MT", then anything up to the first underscore; or nothing.
        bool isPrefix = prefix.empty() || (prefix.size() > 2 && prefix.compare(0, 2, "MT") == 0 &&
                                           prefix.find('_') == prefix.size() - 1);
        // The countdown sits behind &&, so nodes without a valid prefix do not use up an
        // occurrence.
        if (isPrefix && occurrence-- == 0) {
            return prefix;
        }
    }
    return "";
}

// Describes a row after a button press, for example: row 0 "Hips" (MT2_): and then the text of the
// first column. The caller has already refused negative row numbers.
std::string HostSession::RowSummary(int row) {
    _host.RunUIIdle();  // the table is redrawn at UI idle
    std::string error;
    FBSpread* table = Table(&error);
    if (table == nullptr || row >= table->GetRowCount()) {
        return "";
    }
    kReference ref = table->GetRowReference(row);
    std::string prefix = RowPrefix(row);
    return "row " + std::to_string(row) + " \"" + table->GetRowCaption(row).str() + "\"" +
           (prefix.empty() ? "" : " (" + prefix + ")") + ": " + table->GetCellText(ref, 0).str();
}

// Commands that touch the layout come through here first. It returns at once when the layout
// exists; otherwise it tries again to create it and keeps the result for later commands.
bool HostSession::NeedLayout(std::string* error) {
    if (_layout == nullptr && _device != nullptr) {
        // The plug-in may register its layout late; ask again.
        std::string why;
        _layout = _host.CreateLayout(_device, &why);
        if (_layout == nullptr) {
            *error = "the device has no layout yet (" + why + ")";
            return false;
        }
    }
    return _layout != nullptr;
}

FBSpread* HostSession::Table(std::string* error) {
    if (!NeedLayout(error)) {
        return nullptr;
    }
    FBSpread* table = dynamic_cast<FBSpread*>(_host.FindControl(_layout, kTable));
    if (table == nullptr) {
        *error = std::string("the layout has no character table (region \"") + kTable + "\")";
    }
    return table;
}

// Finds the button by its caption instead of a fixed column, so the order of columns does not
// matter, and a row that does not show that caption at the moment gives an error. Row numbers
// start at 0. The cell's text is read by row reference, while the press takes the row and column
// numbers.
bool HostSession::PressCell(int row, const char* caption, std::string* error) {
    FBSpread* table = Table(error);
    if (table == nullptr) {
        return false;
    }
    if (row >= table->GetRowCount()) {
        *error = "the character table has no row " + std::to_string(row) + " (it has " +
                 std::to_string(table->GetRowCount()) + ")";
        return false;
    }
    kReference ref = table->GetRowReference(row);
    for (int c = 0; c < table->GetColumnCount(); ++c) {
        if (table->GetCellText(ref, c) == caption) {
            return _host.SpreadPressCell(_layout, kTable, row, c, error);
        }
    }
    *error = std::string("row ") + std::to_string(row) + " has no \"" + caption + "\" button";
    return false;
}

// Cuts TEXT into commands at ';' and line ends outside quotes, then runs them in order. A failed
// command does not stop the ones after it; the result is false if at least one failed. SOURCE
// tells the user where a command with a quoting error came from.
bool HostSession::RunText(const std::string& text, const std::string& source) {
    bool ok = true;
    std::string current;
    std::vector<std::string> commands;
    bool comment = false, quoted = false;
    // The added line end finishes a last command or comment that has none.
    for (char c : text + "\n") {
        if (comment) {
            if (c == '\n') {
                comment = false;
                // What stood before the '#' is still a command, and the line end closes it.
                commands.push_back(current);
                current.clear();
            }
            continue;
        }
        if (c == '"') {
            // The quotes stay in the text for SplitWords to interpret; here they are tracked to
            // know whether a separator counts.
            quoted = !quoted;
        }
        if (!quoted && c == '#') {
            comment = true;
        } else if (!quoted && (c == ';' || c == '\n')) {
            commands.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    for (const std::string& command : commands) {
        // After a stop signal the remaining commands are skipped without being counted as
        // failures.
        if (gHostStopSignal != 0) {
            break;
        }
        if (!RunCommand(command, source)) {
            ok = false;
        }
        if (QuitRequested()) {
            break;
        }
    }
    return ok;
}

// Runs one command and reports on it. The steps after Run have a fixed order: Idle comes before
// _command is cleared, so a settings write that fails during that turn still names this command,
// and before the counters are compared, so that it makes the command fail.
bool HostSession::RunCommand(const std::string& command, const std::string& source) {
    std::string error;
    std::vector<std::string> words = SplitWords(command, &error);
    if (!error.empty()) {
        Message(source + ": " + command + ": " + error);
        return false;
    }
    if (words.empty()) {
        return true;
    }
    // A group's failures name the subcommand too ("wait samples: ...").
    std::string name = words[0];
    if (IsGroup(name) && words.size() > 1) {
        name += " " + words[1];
    }
    _result.clear();
    _command = name;
    const long failuresBefore = _configFailures;
    // A command that a stop signal cut short is no failure of its own.
    bool ok = Run(words, &error) || gHostStopSignal != 0;
    if (!ok) {
        Message(name + ": " + error);
    }
    Idle();
    _command.clear();
    if (_configFailures != failuresBefore) {
        ok = false;  // already said by the handler
    } else if (ok && _showResults && !_result.empty()) {
        Message(_result);
    }
    return ok;
}

// Reads commands from FD until end of input or quit. Input may arrive in pieces, so bytes collect
// in PENDING and a line runs once its line end is there. Prompts and the results of successful
// commands are shown for a terminal. Returns false if a command failed.
bool HostSession::RunInteractive(int fd, bool terminal) {
    _showResults = terminal;
    bool ok = true;
    std::string pending;
    bool eof = false;
    auto prompt = [&] {
        if (terminal) {
            std::fputs("kvrn-host> ", _out);
            std::fflush(_out);
        }
    };
    prompt();
    while (!QuitRequested() && !eof) {
        // Short polls: between lines the UI idle goes on, as in a real host's main loop.
        pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, 5);
        if (r > 0) {
            char buf[4096];
            // Zero bytes mean end of input. A read that was interrupted or not ready is tried
            // again on the next turn; another error ends the loop.
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                eof = true;
            }
        } else if (r < 0 && errno != EINTR) {
            eof = true;
        }
        std::size_t nl;
        while (!QuitRequested() && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!RunText(line, "stdin")) {
                ok = false;
            }
            // When several lines arrive at once, the prompt waits for the last complete one
            // instead of appearing between them.
            if (!QuitRequested() && pending.find('\n') == std::string::npos) {
                prompt();
            }
        }
        if (eof && !QuitRequested()) {
            // A last line without its line end still counts.
            if (!pending.empty() && !RunText(pending, "stdin")) {
                ok = false;
            }
            if (terminal) {
                std::fputs("\n", _out);
            }
        }
        Idle();
    }
    _showResults = false;
    return ok;
}

const std::vector<HostCommand>& HostSession::Commands() {
    using S = HostSession;
    // Run, IsGroup, CommandHelp and CmdHelp read this table, so a new command needs an entry here
    // and a handler. An entry holds the name, the argument text for the usage, the least and the
    // greatest number of arguments, the help text and the handler. A name with a space puts the
    // command in the group of its first word; "record" is both a command and a group.
    static const std::vector<HostCommand> commands = {
        {"set server", "ADDR", 1, 1, "type ADDR into the layout's server address field",
         &S::CmdSetServer},
        {"set world-scale", "S", 1, 1, "type S into the layout's world scale field",
         &S::CmdSetWorldScale},
        {"start", "", 0, 0, "the device operation start", &S::CmdStart},
        {"stop", "", 0, 0, "the device operation stop", &S::CmdStop},
        {"wait characters", "N SECONDS", 2, 2, "until the layout's table lists N characters",
         &S::CmdWaitCharacters},
        {"wait samples", "N SECONDS", 2, 2, "until the device acknowledged N samples since 'start'",
         &S::CmdWaitSamples},
        {"create", "K", 1, 1, "press the Create button of row K", &S::CmdCreate},
        {"attach", "K", 1, 1, "press the Attach button of row K", &S::CmdAttach},
        {"detach", "K", 1, 1, "press the Detach button of row K", &S::CmdDetach},
        {"import-bvh", "FILE NAMESPACE [--motion]", 2, 3,
         "scene models from a BVH hierarchy (--motion: its motion keyed into the take)",
         &S::CmdImportBvh},
        {"select", "MODEL", 1, 1, "select the model of that full name (only it)", &S::CmdSelect},
        {"record", "SECONDS", 1, 1, "record and play for SECONDS, then stop", &S::CmdRecord},
        {"record start", "", 0, 0, "start a recording", &S::CmdRecordStart},
        {"record stop", "", 0, 0, "end a recording", &S::CmdRecordStop},
        {"retrieve", "", 0, 0, "press the layout's Retrieve button", &S::CmdRetrieve},
        {"wait retrieval", "SECONDS", 1, 1, "until the device re-keyed its take after 'retrieve'",
         &S::CmdWaitRetrieval},
        {"export-bvh", "FILE ROOTMODEL", 2, 2, "write the current take below ROOTMODEL as BVH",
         &S::CmdExportBvh},
        {"dump-scene", "FILE", 1, 1, "models, properties, connections and keys as JSON",
         &S::CmdDumpScene},
        {"report", "FILE", 1, 1,
         "the device's report of the take it keyed last, as JSON ('-': standard output)",
         &S::CmdReport},
        {"layout", "", 0, 0, "print the layout's regions, controls and table", &S::CmdLayout},
        {"adaptive", "on|off", 1, 1, "set the layout's Adaptive Sampling check box",
         &S::CmdAdaptive},
        {"status", "", 0, 0, "print the device's status line and its counters", &S::CmdStatus},
        {"wait state", "STATE SECONDS", 2, 2,
         "until the connection is in STATE (e.g. streaming, reconnecting)", &S::CmdWaitState},
        {"spectator", "on|off", 1, 1, "set the layout's Spectator Mode check box",
         &S::CmdSpectator},
        {"follow-stream", "on|off", 1, 1, "set the layout's Sampling Follows Stream check box",
         &S::CmdFollowStream},
        {"sleep", "SECONDS", 1, 1, "wait (the host keeps running)", &S::CmdSleep},
        {"help", "[COMMAND]", 0, 2, "this list, or the usage of one command or group", &S::CmdHelp},
        {"quit", "", 0, 0, "end the session", &S::CmdQuit},
    };
    return commands;
}

namespace {

// "wait samples" is in the group "wait"; "quit" is in none.
std::string GroupOf(const HostCommand& c) {
    std::string name = c.name;
    std::size_t space = name.find(' ');
    return space == std::string::npos ? std::string() : name.substr(0, space);
}

std::string Usage(const HostCommand& c) {
    return *c.args ? std::string(c.name) + " " + c.args : std::string(c.name);
}

}  // namespace

bool HostSession::IsGroup(const std::string& word) {
    for (const HostCommand& c : Commands()) {
        if (GroupOf(c) == word) {
            return true;
        }
    }
    return false;
}

std::string HostSession::CommandHelp() {
    // The help texts start in one column; a longer usage gets a line of its own.
    const std::size_t kHelpColumn = 30;
    std::string text;
    for (const HostCommand& c : Commands()) {
        std::string line = "  " + Usage(c);
        // "set server ADDR" with its indentation has 17 characters and is padded to 30.
        // "import-bvh" with its arguments has 38, so a line end and 30 spaces follow, and its help
        // starts below in the same column.
        if (line.size() >= kHelpColumn) {
            line += "\n";
            line.resize(line.size() + kHelpColumn, ' ');
        } else {
            line.resize(kHelpColumn, ' ');
        }
        text += line + c.help + "\n";
    }
    return text;
}

// Finds the command, checks the number of arguments and calls the handler. "record start" matches
// as two words; "record 5" does not, falls back to "record" and leaves "5" as the argument.
// Because the count is checked here, handlers can index their arguments up to the table's minimum
// without a test.
bool HostSession::Run(const std::vector<std::string>& w, std::string* error) {
    const std::vector<HostCommand>& commands = Commands();
    // A group's subcommand ("wait samples") first, then a plain command ("record SECONDS"):
    // the group's own name may be a command that takes the other arguments.
    const HostCommand* found = nullptr;
    std::size_t nameWords = 1;
    if (w.size() > 1) {
        std::string two = w[0] + " " + w[1];
        for (const HostCommand& c : commands) {
            if (two == c.name) {
                found = &c;
                nameWords = 2;
            }
        }
    }
    for (const HostCommand& c : commands) {
        if (found == nullptr && w[0] == c.name) {
            found = &c;
        }
    }
    const bool group = IsGroup(w[0]);
    if (found == nullptr && !group) {
        *error = "unknown command (the list: help)";
        return false;
    }
    // Every usage of the group, for a group word with no known subcommand or a wrong count.
    auto groupUsage = [&] {
        std::string usage;
        for (const HostCommand& c : commands) {
            if (GroupOf(c) == w[0] || c.name == w[0]) {
                usage += (usage.empty() ? "usage: " : " | ") + Usage(c);
            }
        }
        return usage;
    };
    // Reached for a group without a known subcommand. "wait" alone lists the usages of the group;
    // "wait foo" names the choices: characters, samples, retrieval, state.
    if (found == nullptr) {
        if (w.size() < 2) {
            *error = groupUsage();
            return false;
        }
        std::string known;
        for (const HostCommand& c : commands) {
            if (GroupOf(c) == w[0]) {
                known += (known.empty() ? "" : ", ") + std::string(c.name + w[0].size() + 1);
            }
        }
        *error = "unknown " + std::string(w[0] == "set" ? "setting" : w[0]) + " " + w[1] + " (" +
                 known + ")";
        return false;
    }
    std::vector<std::string> args(w.begin() + nameWords, w.end());
    // For "record" without a number the usages of the group are shown, since "record start" may
    // have been meant; otherwise the usage of the one command is enough.
    if (args.size() < found->minArgs || args.size() > found->maxArgs) {
        *error = nameWords == 1 && group ? groupUsage() : "usage: " + Usage(*found);
        return false;
    }
    // The handler's error text decides whether the usage is added: handlers begin it with "not a"
    // or "expected" when a value did not parse. Rewording those messages would lose the usage.
    if ((this->*found->handler)(args, error)) {
        return true;
    }
    // A value that does not parse: the usage says what was expected.
    if (error->rfind("not a", 0) == 0 || error->rfind("expected", 0) == 0) {
        *error += " (usage: " + Usage(*found) + ")";
    }
    return false;
}

bool HostSession::CmdQuit(const std::vector<std::string>&, std::string*) {
    _quit = true;
    return true;
}

// Prints to standard output, not through Message. "help record" matches both the command and its
// group, so it lists three entries; an unknown topic collects no text and is an error.
bool HostSession::CmdHelp(const std::vector<std::string>& a, std::string* error) {
    std::string text;
    if (a.empty()) {
        text = CommandHelp();
    } else {
        // "help wait" lists the group, "help wait samples" and "help quit" one command.
        std::string topic = a[0] + (a.size() > 1 ? " " + a[1] : "");
        for (const HostCommand& c : Commands()) {
            if (topic == c.name || (a.size() == 1 && GroupOf(c) == topic)) {
                text += "usage: " + Usage(c) + "\n  " + c.help + "\n";
            }
        }
        if (text.empty()) {
            *error = "no command " + topic + " (the list: help)";
            return false;
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
}

bool HostSession::CmdSleep(const std::vector<std::string>& a, std::string* error) {
    double s;
    if (!ParseSeconds(a[0], &s)) {
        *error = "not a number of seconds: " + a[0];
        return false;
    }
    // The result does not matter here: a stop signal ends the sleep early.
    IdleUntil(s, nullptr);
    return true;
}

bool HostSession::CmdSetServer(const std::vector<std::string>& a, std::string* error) {
    // Set before the outcome is known; RunCommand shows it for a command that succeeded and drops
    // it otherwise. Other handlers rely on the same.
    _result = "server address " + a[0] + " (used at the next start)";
    return NeedLayout(error) && _host.EditSetText(_layout, "ServerIP", a[0].c_str(), error);
}

bool HostSession::CmdSetWorldScale(const std::vector<std::string>& a, std::string* error) {
    _result = "world scale " + a[0];
    // Passed on as typed: the device decides what a text that is no number means.
    return NeedLayout(error) && _host.EditSetText(_layout, "WorldScale", a[0].c_str(), error);
}

bool HostSession::CmdStart(const std::vector<std::string>&, std::string* error) {
    // Read before the device starts, so a sample that arrives during the start counts for "wait
    // samples".
    _samplesAtStart = _device->GetSamplesReceived();
    // A start numbers the device's connection events from 1 again.
    _eventsShown = 0;
    if (!_host.DeviceOperation(_device, kOpStart)) {
        *error =
            "the device did not start (no server address, or the connection attempt "
            "failed at once)";
        return false;
    }
    _result = "started";
    return true;
}

bool HostSession::CmdStop(const std::vector<std::string>&, std::string*) {
    _host.DeviceOperation(_device, kOpStop);
    _result = "stopped";
    return true;
}

// Waits for at least N rows, so more than N also ends it; the row count is read again afterwards
// for the message. The same table object is watched for the whole wait.
bool HostSession::CmdWaitCharacters(const std::vector<std::string>& a, std::string* error) {
    int n;
    double s;
    if (!ParseCount(a[0], &n) || !ParseSeconds(a[1], &s)) {
        *error = "usage: wait characters N SECONDS";
        return false;
    }
    FBSpread* table = Table(error);
    if (table == nullptr) {
        return false;
    }
    auto began = std::chrono::steady_clock::now();
    if (!IdleUntil(
            s, [&] { return table->GetRowCount() >= n; },
            [&](double left) {
                return "wait characters: " + std::to_string(table->GetRowCount()) + " of " +
                       std::to_string(n) + ", " + kvrncli::Duration(left) + " left";
            })) {
        *error = "the layout lists " + std::to_string(table->GetRowCount()) + " characters, not " +
                 std::to_string(n) + ", after " + a[1] + " s";
        return false;
    }
    const int rows = table->GetRowCount();
    _result = std::to_string(rows) + (rows == 1 ? " character" : " characters") + " listed after " +
              kvrncli::Duration(
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return true;
}

// Counts from the reading CmdStart took, not from the moment this command begins: samples that
// came in between already count, and the condition may hold at once.
bool HostSession::CmdWaitSamples(const std::vector<std::string>& a, std::string* error) {
    int n;
    double s;
    if (!ParseCount(a[0], &n) || !ParseSeconds(a[1], &s)) {
        *error = "usage: wait samples N SECONDS";
        return false;
    }
    auto began = std::chrono::steady_clock::now();
    if (!IdleUntil(
            s, [&] { return SamplesSince(_samplesAtStart) >= n; },
            [&](double left) {
                return "wait samples: " + std::to_string(SamplesSince(_samplesAtStart)) + " of " +
                       std::to_string(n) + ", " + kvrncli::Duration(left) + " left";
            })) {
        *error = "the device acknowledged " +
                 std::to_string(_device->GetSamplesReceived() - _samplesAtStart) +
                 " samples, not " + std::to_string(n) + ", after " + a[1] + " s";
        return false;
    }
    _result = std::to_string(SamplesSince(_samplesAtStart)) + " samples since start, after " +
              kvrncli::Duration(
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return true;
}

// Watches the key curve of the "Frame" node, which changes when the take is re-keyed. CmdRetrieve
// stored the curve's edit count; a different count shows that the re-keying has begun.
bool HostSession::CmdWaitRetrieval(const std::vector<std::string>& a, std::string* error) {
    double s;
    if (!ParseSeconds(a[0], &s)) {
        *error = "not a number of seconds: " + a[0];
        return false;
    }
    FBAnimationNode* frame = OutputNode(_device, "Frame");
    if (frame == nullptr || frame->GetFCurve() == nullptr) {
        *error = "the device has no \"Frame\" output node to watch";
        return false;
    }
    if (_frameEditsAtRetrieve < 0) {
        *error = "no 'retrieve' was given before";
        return false;
    }
    // The re-keying runs inside one input/output pass; once the keys changed, the pass after
    // the next one starts only when it has ended.
    long long passAtChange = -1;
    auto began = std::chrono::steady_clock::now();
    bool done = IdleUntil(
        s,
        [&] {
            // Two stages. The first notes the pass in which the change was seen, say 7; the second
            // waits for the count to reach 9. Stopping at the first change could end the wait in
            // the middle of the re-keying.
            if (passAtChange < 0) {
                if (frame->GetFCurve()->GetEditCount() != _frameEditsAtRetrieve) {
                    passAtChange = _host.IOPassCount();
                }
                return false;
            }
            return _host.IOPassCount() >= passAtChange + 2;
        },
        [&](double left) {
            return std::string("wait retrieval: ") +
                   (passAtChange < 0 ? "replaying" : "re-keying") + ", " + kvrncli::Duration(left) +
                   " left";
        });
    if (!done) {
        *error = "the retrieval did not finish within " + a[0] + " s";
        return false;
    }
    // Uses up the retrieval, so another wait without a new 'retrieve' is refused instead of
    // succeeding on the old change.
    _frameEditsAtRetrieve = -1;
    _result = "the take was re-keyed after " +
              kvrncli::Duration(
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return true;
}

bool HostSession::PressRowButton(const std::string& row, const char* caption, std::string* error) {
    int k;
    if (!ParseCount(row, &k)) {
        *error = "not a row number: " + row;
        return false;
    }
    if (!PressCell(k, caption, error)) {
        return false;
    }
    // The summary costs a further UI idle, so it is built when results are shown and skipped
    // otherwise.
    if (_showResults) {
        _result = RowSummary(k);
    }
    return true;
}

bool HostSession::CmdCreate(const std::vector<std::string>& a, std::string* error) {
    return PressRowButton(a[0], "Create", error);
}

bool HostSession::CmdAttach(const std::vector<std::string>& a, std::string* error) {
    return PressRowButton(a[0], "Attach", error);
}

bool HostSession::CmdDetach(const std::vector<std::string>& a, std::string* error) {
    return PressRowButton(a[0], "Detach", error);
}

bool HostSession::CmdImportBvh(const std::vector<std::string>& a, std::string* error) {
    bool motion = a.size() == 3;
    if (motion && a[2] != "--motion") {
        *error = "unknown option " + a[2];
        return false;
    }
    FBBvhImport result;
    if (!FBHostImportBvh(a[0], a[1], motion, &result, error)) {
        return false;
    }
    // Printed directly and not through _result, so it appears for scripts as well as on a
    // terminal.
    Message("imported " + std::to_string(result.models.size()) + " models" +
            (motion ? ", " + std::to_string(result.frames) + " frames" : std::string()));
    return true;
}

bool HostSession::CmdSelect(const std::vector<std::string>& a, std::string* error) {
    FBModel* m = FBHostFindModel(a[0].c_str());
    if (m == nullptr) {
        *error = "no model named " + a[0];
        return false;
    }
    FBHostSelectModel(m);
    _result = "selected " + a[0];
    return true;
}

// Records for a fixed time within one command. The outcome of the wait is ignored, so RecordStop
// also runs when a signal cuts it short. The baseline is a local variable, which leaves the one
// for "wait samples" as it was.
bool HostSession::CmdRecord(const std::vector<std::string>& a, std::string* error) {
    double s;
    if (!ParseSeconds(a[0], &s)) {
        *error = "not a number of seconds: " + a[0];
        return false;
    }
    if (_host.IsRecording()) {
        *error = "already recording";
        return false;
    }
    const long long samples = _device->GetSamplesReceived();
    _host.RecordStart();
    IdleUntil(s, nullptr, [&](double left) {
        return "record: " + std::to_string(SamplesSince(samples)) + " frames, " +
               kvrncli::Duration(left) + " left";
    });
    _host.RecordStop();
    _result = "recorded " + kvrncli::Duration(s) + ", " + std::to_string(SamplesSince(samples)) +
              " frames received";
    return true;
}

bool HostSession::CmdRecordStart(const std::vector<std::string>&, std::string* error) {
    if (_host.IsRecording()) {
        *error = "already recording";
        return false;
    }
    // Kept in members because 'record stop' is a later command; it works out the elapsed time and
    // the samples from these two readings.
    _samplesAtRecord = _device->GetSamplesReceived();
    _recordStart = std::chrono::steady_clock::now();
    _host.RecordStart();
    _result = "recording";
    return true;
}

bool HostSession::CmdRecordStop(const std::vector<std::string>&, std::string* error) {
    if (!_host.IsRecording()) {
        *error = "not recording";
        return false;
    }
    _host.RecordStop();
    _result = "recorded " +
              kvrncli::Duration(
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - _recordStart)
                      .count()) +
              ", " + std::to_string(SamplesSince(_samplesAtRecord)) + " frames received";
    return true;
}

// The edit count is read before the click, since the re-keying may begin right after it. -1 stands
// for nothing to wait for: no "Frame" curve, or a click that failed.
bool HostSession::CmdRetrieve(const std::vector<std::string>&, std::string* error) {
    if (!NeedLayout(error)) {
        return false;
    }
    FBAnimationNode* frame = OutputNode(_device, "Frame");
    _frameEditsAtRetrieve = frame && frame->GetFCurve() ? frame->GetFCurve()->GetEditCount() : -1;
    if (!_host.ButtonClick(_layout, "RetrieveButton", error)) {
        _frameEditsAtRetrieve = -1;
        return false;
    }
    _result = "asked the server for the recorded range";
    return true;
}

bool HostSession::CmdExportBvh(const std::vector<std::string>& a, std::string* error) {
    FBModel* m = FBHostFindModel(a[1].c_str());
    if (m == nullptr) {
        *error = "no model named " + a[1];
        return false;
    }
    _result = "wrote " + a[0];
    return FBHostExportBvh(a[0], m, error);
}

bool HostSession::CmdDumpScene(const std::vector<std::string>& a, std::string* error) {
    _result = "wrote " + a[0];
    return FBHostDumpScene(a[0], error);
}

bool HostSession::CmdReport(const std::vector<std::string>& a, std::string* error) {
    FBProperty* p = _device != nullptr ? _device->PropertyList.Find("Take Report") : nullptr;
    if (p == nullptr) {
        *error = "the device has no \"Take Report\" property";
        return false;
    }
    std::string json = p->AsString().Buffer();
    if (json.empty()) {
        *error = "the device has keyed no take yet";
        return false;
    }
    if (a[0] == "-") {
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fflush(stdout);
        return true;
    }
    // Written whole or not at all: a temporary file beside it, then renamed.
    std::string tmp = a[0] + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + a[0] + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    // fclose stands first so that it runs after a short write too. It writes out what is still
    // buffered, so its failure counts as a failed write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), a[0].c_str()) != 0) {
        *error = "cannot write " + a[0] + ": " + std::strerror(errno);
        // Comes after the message is built, since remove may change errno.
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool HostSession::CmdLayout(const std::vector<std::string>&, std::string* error) {
    if (!NeedLayout(error)) {
        return false;
    }
    // Rows name their characters without the prefix; two performers would both read "Hips".
    std::string text = _host.DescribeLayout(
        _layout, [this](int row) { return "prefix \"" + RowPrefix(row) + "\""; });
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
}

// Shared by the on|off commands; REGION names the check box. It passes on the state wanted instead
// of a click, so the present state of the box need not be known.
bool HostSession::SetToggle(const std::string& value, const char* region, std::string* error) {
    bool on;
    if (!ParseOnOff(value, &on)) {
        *error = "expected on or off, not " + value;
        return false;
    }
    return NeedLayout(error) && _host.ButtonSetState(_layout, region, on, error);
}

bool HostSession::CmdAdaptive(const std::vector<std::string>& a, std::string* error) {
    return SetToggle(a[0], "AdaptiveSamplingToggle", error);
}

bool HostSession::CmdSpectator(const std::vector<std::string>& a, std::string* error) {
    return SetToggle(a[0], "SpectatorModeToggle", error);
}

bool HostSession::CmdStatus(const std::vector<std::string>&, std::string* error) {
    Idle();
    std::string line = DeviceText("Connection Status");
    if (line.empty()) {
        *error = "the device has no \"Connection Status\" property";
        return false;
    }
    char age[64];
    if (DeviceNumber("Frames Received") > 0) {
        std::snprintf(age, sizeof age, "last frame %.3f s ago", DeviceNumber("Last Frame Age"));
    } else {
        std::snprintf(age, sizeof age, "no frame yet");
    }
    char counters[512];
    std::snprintf(counters, sizeof counters,
                  "  received %.0f, lost %.0f, duplicates %.0f, out of order %.0f, connections "
                  "lost %.0f, jitter median %.2f ms p99 %.2f ms, %s, %.1f s in state\n",
                  DeviceNumber("Frames Received"), DeviceNumber("Frames Lost"),
                  DeviceNumber("Duplicate Frames"), DeviceNumber("Out Of Order Frames"),
                  DeviceNumber("Connections Lost"), DeviceNumber("Jitter Median"),
                  DeviceNumber("Jitter P99"), age, DeviceNumber("Time In State"));
    std::fprintf(stdout, "%s\n%s", line.c_str(), counters);
    std::fflush(stdout);
    return true;
}

bool HostSession::CmdWaitState(const std::vector<std::string>& a, std::string* error) {
    // "on-line" (or "on line", quoted) for the state the device names "on line".
    std::string state = a[0];
    // The names below contain no hyphen, so turning hyphens into spaces cannot spoil one; it lets
    // "on-line" be typed without quotes.
    for (char& c : state) {
        if (c == '-') {
            c = ' ';
        }
    }
    static const char* const kStates[] = {"stopped",   "connecting", "connected",   "on line",
                                          "streaming", "retrieving", "reconnecting"};
    // Checked before the wait, so a misspelt state fails at once and not after the full time.
    bool known = false;
    for (const char* k : kStates) {
        known = known || state == k;
    }
    if (!known) {
        *error = "unknown state " + a[0] +
                 " (stopped, connecting, connected, on-line, streaming, retrieving, reconnecting)";
        return false;
    }
    double s;
    if (!ParseSeconds(a[1], &s)) {
        *error = "not a number of seconds: " + a[1];
        return false;
    }
    if (!IdleUntil(s, [&] { return DeviceText("Connection State") == state; })) {
        *error = "the connection is " + DeviceText("Connection State") + ", not " + state +
                 ", after " + a[1] + " s";
        return false;
    }
    return true;
}

bool HostSession::CmdFollowStream(const std::vector<std::string>& a, std::string* error) {
    return SetToggle(a[0], "SamplingFollowsStreamToggle", error);
}
