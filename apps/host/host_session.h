// A kvrn-host session: the loaded plug-in, its device and layout, and the commands.
#ifndef KVRN_APPS_HOST_HOST_SESSION_H
#define KVRN_APPS_HOST_HOST_SESSION_H

#include <fbsdk/host.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct HostOptions {
    std::string plugin;
    std::string configDir;
    std::string log;
    double evalRate = 60.0;
};

class HostSession {
  public:
    explicit HostSession(FILE* messages) : mOut(messages) {}
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Loads the plug-in, creates the device and its layout, starts the host's threads.
    bool Open(const HostOptions& options);
    // Runs a text of commands (separated by ';' or new lines, '#' comments). Returns false when
    // any command failed; stops early at "quit".
    bool RunText(const std::string& text, const std::string& source);
    bool QuitRequested() const { return mQuit; }
    void Close();

  private:
    bool Run(const std::vector<std::string>& words, std::string* error);
    bool NeedLayout(std::string* error);
    bool PressCell(int row, const char* caption, std::string* error);
    HostSDK::FBSpread* Table(std::string* error);
    // Keeps the UI idle going for the given seconds, or until done() returns true.
    bool IdleUntil(double seconds, const std::function<bool()>& done);
    void Message(const std::string& text);

    FILE* mOut;
    HostSDK::FBHost mHost;
    HostSDK::FBDevice* mDevice = nullptr;
    HostSDK::FBDeviceLayout* mLayout = nullptr;
    long long mSamplesAtStart = 0;
    long long mFrameEditsAtRetrieve = -1;
    bool mQuit = false;
    bool mOpen = false;
};

std::vector<std::string> SplitWords(const std::string& command, std::string* error);

#endif  // KVRN_APPS_HOST_HOST_SESSION_H
