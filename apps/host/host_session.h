// A kvrn-host session: the loaded plug-in, its device and layout, and the commands.
#ifndef KVRN_APPS_HOST_HOST_SESSION_H
#define KVRN_APPS_HOST_HOST_SESSION_H

#include <fbsdk/host.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The number of the first SIGINT or SIGTERM (0 before one came): set by main's handler, read by
// the session, which then ends as at "quit".
extern volatile std::sig_atomic_t gHostStopSignal;

struct HostOptions {
    std::string plugin;
    std::string configDir;
    std::string log;  // empty: the device's standard error stays the console
    double evalRate = 60.0;
    // Seconds between status lines on the console while recording; 0: none.
    double statusEvery = 0;
};

class HostSession;

// One kvrn-host command: the words that name it ("quit", or a group and its subcommand like
// "wait samples"), its arguments as the usage shows them, how many it takes, a one-line help
// and the handler. The handler gets the arguments after the name; it returns false with a
// reason in *error. The table of these is the only list of commands: help, usage errors and
// dispatch all come from it.
struct HostCommand {
    using Handler = bool (HostSession::*)(const std::vector<std::string>& args, std::string* error);
    const char* name;
    const char* args;
    std::size_t minArgs;
    std::size_t maxArgs;
    const char* help;
    Handler handler;
};

class HostSession {
  public:
    explicit HostSession(FILE* messages) : _out(messages) {}
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Loads the plug-in, creates the device and its layout, starts the host's threads.
    bool Open(const HostOptions& options);
    // Runs a text of commands (separated by ';' or new lines, '#' comments). Returns false when
    // any command failed; stops early at "quit".
    bool RunText(const std::string& text, const std::string& source);
    // Reads commands from FD as they arrive, line by line, and runs each at once while the
    // host keeps running; ends at "quit", at the end of the input or at a stop signal. On a
    // terminal it shows a prompt and each command's result. Returns false when any command
    // failed.
    bool RunInteractive(int fd, bool terminal);
    bool QuitRequested() const { return _quit || gHostStopSignal != 0; }
    void Close();

    // Every command, in the order help lists them.
    static const std::vector<HostCommand>& Commands();
    // The commands section of the help, one line per command, from Commands().
    static std::string CommandHelp();

  private:
    bool Run(const std::vector<std::string>& words, std::string* error);
    bool RunCommand(const std::string& command, const std::string& source);
    // True when word names a group of subcommands ("set", "wait", "record").
    static bool IsGroup(const std::string& word);

    // The handlers of Commands(), one per entry.
    bool CmdQuit(const std::vector<std::string>& args, std::string* error);
    bool CmdHelp(const std::vector<std::string>& args, std::string* error);
    bool CmdSleep(const std::vector<std::string>& args, std::string* error);
    bool CmdSetServer(const std::vector<std::string>& args, std::string* error);
    bool CmdSetWorldScale(const std::vector<std::string>& args, std::string* error);
    bool CmdStart(const std::vector<std::string>& args, std::string* error);
    bool CmdStop(const std::vector<std::string>& args, std::string* error);
    bool CmdWaitCharacters(const std::vector<std::string>& args, std::string* error);
    bool CmdWaitSamples(const std::vector<std::string>& args, std::string* error);
    bool CmdWaitRetrieval(const std::vector<std::string>& args, std::string* error);
    bool CmdCreate(const std::vector<std::string>& args, std::string* error);
    bool CmdAttach(const std::vector<std::string>& args, std::string* error);
    bool CmdDetach(const std::vector<std::string>& args, std::string* error);
    bool CmdImportBvh(const std::vector<std::string>& args, std::string* error);
    bool CmdSelect(const std::vector<std::string>& args, std::string* error);
    bool CmdRecord(const std::vector<std::string>& args, std::string* error);
    bool CmdRecordStart(const std::vector<std::string>& args, std::string* error);
    bool CmdRecordStop(const std::vector<std::string>& args, std::string* error);
    bool CmdRetrieve(const std::vector<std::string>& args, std::string* error);
    bool CmdExportBvh(const std::vector<std::string>& args, std::string* error);
    bool CmdDumpScene(const std::vector<std::string>& args, std::string* error);
    bool CmdReport(const std::vector<std::string>& args, std::string* error);
    bool CmdLayout(const std::vector<std::string>& args, std::string* error);
    bool CmdAdaptive(const std::vector<std::string>& args, std::string* error);
    bool CmdSpectator(const std::vector<std::string>& args, std::string* error);
    bool CmdStatus(const std::vector<std::string>& args, std::string* error);
    bool CmdWaitState(const std::vector<std::string>& args, std::string* error);
    bool CmdFollowStream(const std::vector<std::string>& args, std::string* error);

    // Shared steps of the handlers.
    bool PressRowButton(const std::string& row, const char* caption, std::string* error);
    bool SetToggle(const std::string& value, const char* region, std::string* error);
    bool NeedLayout(std::string* error);
    bool PressCell(int row, const char* caption, std::string* error);
    HostSDK::FBSpread* Table(std::string* error);
    // Keeps the UI idle going for the given seconds, or until done() returns true. On a
    // terminal, progress(seconds left) is shown as one line that updates in place.
    bool IdleUntil(double seconds, const std::function<bool()>& done,
                   const std::function<std::string(double left)>& progress = {});
    // One UI idle of the host, then what the device's connection did meanwhile.
    void Idle();
    // Writes the device's new connection events on the console (whatever --log says), and
    // the status line every statusEvery seconds while recording.
    void ReportConnection();
    // A device property's text, or "" when the device has no such property.
    std::string DeviceText(const char* property) const;
    double DeviceNumber(const char* property) const;
    void Message(const std::string& text);
    // The joint-name prefix of the character in row ROW of the table ("MT1_", or "").
    std::string RowPrefix(int row);
    // "row K "Hips" (MT1_): MODEL", what a table row shows after a button press.
    std::string RowSummary(int row);
    long long SamplesSince(long long start) const;
    FILE* _out;
    HostSDK::FBHost _host;
    HostSDK::FBDevice* _device = nullptr;
    HostSDK::FBDeviceLayout* _layout = nullptr;
    long long _samplesAtStart = 0;
    long long _frameEditsAtRetrieve = -1;
    long long _samplesAtRecord = 0;
    std::chrono::steady_clock::time_point _recordStart;
    bool _quit = false;
    bool _open = false;
    long long _eventsShown = 0;  // connection events already on the console
    double _statusEvery = 0;
    bool _wasRecording = false;
    std::chrono::steady_clock::time_point _nextStatus;
    // The console is a terminal: progress lines update in place.
    bool _consoleTerminal = false;
    // Commands come from a person at a terminal: each success says what it did (_result).
    bool _showResults = false;
    std::string _result;
    std::string _command;  // the command running, for messages from the SDK's callbacks
    // The device's standard error goes to a log file, which hears of failures too.
    bool _logFile = false;
    std::atomic<long> _configFailures{0};
};

std::vector<std::string> SplitWords(const std::string& command, std::string* error);

#endif  // KVRN_APPS_HOST_HOST_SESSION_H
