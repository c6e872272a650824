// The commands of kvrn-host.
#include "apps/host/host_session.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace HostSDK;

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

bool ParseCount(const std::string& s, int* out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || end != s.c_str() + s.size() || v < 0 || v > 1000000) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool ParseSeconds(const std::string& s, double* out) {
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
    std::fprintf(mOut, "kvrn-host: %s\n", text.c_str());
    std::fflush(mOut);
}

bool HostSession::Open(const HostOptions& options) {
    if (!options.configDir.empty()) {
        FBHostSetConfigDirectory(options.configDir);
    }
    std::string error;
    if (!mHost.LoadPlugin(options.plugin, &error)) {
        Message(error);
        return false;
    }
    mDevice = mHost.CreateDevice(nullptr, nullptr, &error);
    if (mDevice == nullptr) {
        Message("cannot create the device: " + error);
        return false;
    }
    mLayout = mHost.CreateLayout(mDevice, &error);
    if (mLayout == nullptr) {
        Message("the device has no layout: " + error);
    }
    mHost.StartThreads(options.evalRate);
    mHost.RunUIIdle();
    mOpen = true;
    return true;
}

void HostSession::Close() {
    if (!mOpen) {
        return;
    }
    mOpen = false;
    if (mHost.IsRecording()) {
        mHost.RecordStop();
    }
    mHost.StopThreads();
    if (mDevice != nullptr) {
        mHost.DestroyDevice(mDevice);
        mDevice = nullptr;
        mLayout = nullptr;
    }
}

bool HostSession::IdleUntil(double seconds, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    for (;;) {
        mHost.RunUIIdle();
        if (done && done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return !done;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool HostSession::NeedLayout(std::string* error) {
    if (mLayout == nullptr && mDevice != nullptr) {
        // The plug-in may register its layout late; ask again.
        std::string why;
        mLayout = mHost.CreateLayout(mDevice, &why);
        if (mLayout == nullptr) {
            *error = "the device has no layout yet (" + why + ")";
            return false;
        }
    }
    return mLayout != nullptr;
}

FBSpread* HostSession::Table(std::string* error) {
    if (!NeedLayout(error)) {
        return nullptr;
    }
    FBSpread* table = dynamic_cast<FBSpread*>(mHost.FindControl(mLayout, kTable));
    if (table == nullptr) {
        *error = std::string("the layout has no character table (region \"") + kTable + "\")";
    }
    return table;
}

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
            return mHost.SpreadPressCell(mLayout, kTable, row, c, error);
        }
    }
    *error = std::string("row ") + std::to_string(row) + " has no \"" + caption + "\" button";
    return false;
}

bool HostSession::RunText(const std::string& text, const std::string& source) {
    bool ok = true;
    std::string current;
    std::vector<std::string> commands;
    bool comment = false, quoted = false;
    for (char c : text + "\n") {
        if (comment) {
            if (c == '\n') {
                comment = false;
                commands.push_back(current);
                current.clear();
            }
            continue;
        }
        if (c == '"') {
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
        std::string error;
        std::vector<std::string> words = SplitWords(command, &error);
        if (!error.empty()) {
            Message(source + ": " + command + ": " + error);
            ok = false;
            continue;
        }
        if (words.empty()) {
            continue;
        }
        if (!Run(words, &error)) {
            std::string name = words[0];
            if ((name == "set" || name == "wait" || name == "record") && words.size() > 1) {
                name += " " + words[1];
            }
            Message(name + ": " + error);
            ok = false;
        }
        mHost.RunUIIdle();
        if (mQuit) {
            break;
        }
    }
    return ok;
}

bool HostSession::Run(const std::vector<std::string>& w, std::string* error) {
    const std::string& cmd = w[0];
    auto args = [&](std::size_t min, std::size_t max, const char* usage) {
        if (w.size() - 1 < min || w.size() - 1 > max) {
            *error = std::string("usage: ") + usage;
            return false;
        }
        return true;
    };
    if (cmd == "quit") {
        if (!args(0, 0, "quit"))
            return false;
        mQuit = true;
        return true;
    }
    if (cmd == "sleep") {
        double s;
        if (!args(1, 1, "sleep SECONDS"))
            return false;
        if (!ParseSeconds(w[1], &s)) {
            *error = "not a number of seconds: " + w[1];
            return false;
        }
        IdleUntil(s, nullptr);
        return true;
    }
    if (cmd == "set") {
        if (!args(2, 2, "set server ADDR | set world-scale S"))
            return false;
        if (!NeedLayout(error))
            return false;
        if (w[1] == "server") {
            return mHost.EditSetText(mLayout, "ServerIP", w[2].c_str(), error);
        }
        if (w[1] == "world-scale") {
            // Passed on as typed: the device decides what a text that is no number means.
            return mHost.EditSetText(mLayout, "WorldScale", w[2].c_str(), error);
        }
        *error = "unknown setting " + w[1] + " (server, world-scale)";
        return false;
    }
    if (cmd == "start") {
        if (!args(0, 0, "start"))
            return false;
        mSamplesAtStart = mDevice->GetSamplesReceived();
        if (!mHost.DeviceOperation(mDevice, kOpStart)) {
            *error =
                "the device did not start (no server address, or the connection attempt "
                "failed at once)";
            return false;
        }
        return true;
    }
    if (cmd == "stop") {
        if (!args(0, 0, "stop"))
            return false;
        mHost.DeviceOperation(mDevice, kOpStop);
        return true;
    }
    if (cmd == "wait") {
        if (w.size() >= 2 && w[1] == "retrieval") {
            double s;
            if (!args(2, 2, "wait retrieval SECONDS"))
                return false;
            if (!ParseSeconds(w[2], &s)) {
                *error = "not a number of seconds: " + w[2];
                return false;
            }
            FBAnimationNode* frame = OutputNode(mDevice, "Frame");
            if (frame == nullptr || frame->GetFCurve() == nullptr) {
                *error = "the device has no \"Frame\" output node to watch";
                return false;
            }
            if (mFrameEditsAtRetrieve < 0) {
                *error = "no 'retrieve' was given before";
                return false;
            }
            // The re-keying runs inside one input/output pass; once the keys changed, the
            // pass after the next one starts only when it has ended.
            long long passAtChange = -1;
            bool done = IdleUntil(s, [&] {
                if (passAtChange < 0) {
                    if (frame->GetFCurve()->GetEditCount() != mFrameEditsAtRetrieve) {
                        passAtChange = mHost.IOPassCount();
                    }
                    return false;
                }
                return mHost.IOPassCount() >= passAtChange + 2;
            });
            if (!done) {
                *error = "the retrieval did not finish within " + w[2] + " s";
                return false;
            }
            mFrameEditsAtRetrieve = -1;
            return true;
        }
        if (!args(3, 3, "wait characters N SECONDS | wait samples N SECONDS"))
            return false;
        int n;
        double s;
        if (!ParseCount(w[2], &n) || !ParseSeconds(w[3], &s)) {
            *error = "usage: wait " + w[1] + " N SECONDS";
            return false;
        }
        if (w[1] == "characters") {
            FBSpread* table = Table(error);
            if (table == nullptr)
                return false;
            if (!IdleUntil(s, [&] { return table->GetRowCount() >= n; })) {
                *error = "the layout lists " + std::to_string(table->GetRowCount()) +
                         " characters, not " + std::to_string(n) + ", after " + w[3] + " s";
                return false;
            }
            return true;
        }
        if (w[1] == "samples") {
            if (!IdleUntil(s,
                           [&] { return mDevice->GetSamplesReceived() - mSamplesAtStart >= n; })) {
                *error = "the device acknowledged " +
                         std::to_string(mDevice->GetSamplesReceived() - mSamplesAtStart) +
                         " samples, not " + std::to_string(n) + ", after " + w[3] + " s";
                return false;
            }
            return true;
        }
        *error = "unknown wait " + w[1] + " (characters, samples, retrieval)";
        return false;
    }
    if (cmd == "create" || cmd == "attach" || cmd == "detach") {
        int k;
        if (!args(1, 1, (cmd + " K").c_str()))
            return false;
        if (!ParseCount(w[1], &k)) {
            *error = "not a row number: " + w[1];
            return false;
        }
        const char* caption = cmd == "create" ? "Create" : cmd == "attach" ? "Attach" : "Detach";
        return PressCell(k, caption, error);
    }
    if (cmd == "import-bvh") {
        if (!args(2, 3, "import-bvh FILE NAMESPACE [--motion]"))
            return false;
        bool motion = w.size() == 4;
        if (motion && w[3] != "--motion") {
            *error = "unknown option " + w[3];
            return false;
        }
        FBBvhImport result;
        if (!FBHostImportBvh(w[1], w[2], motion, &result, error)) {
            return false;
        }
        Message("imported " + std::to_string(result.models.size()) + " models" +
                (motion ? ", " + std::to_string(result.frames) + " frames" : std::string()));
        return true;
    }
    if (cmd == "select") {
        if (!args(1, 1, "select MODEL"))
            return false;
        FBModel* m = FBHostFindModel(w[1].c_str());
        if (m == nullptr) {
            *error = "no model named " + w[1];
            return false;
        }
        FBHostSelectModel(m);
        return true;
    }
    if (cmd == "record") {
        if (!args(1, 1, "record SECONDS | record start | record stop"))
            return false;
        if (w[1] == "start") {
            if (mHost.IsRecording()) {
                *error = "already recording";
                return false;
            }
            mHost.RecordStart();
            return true;
        }
        if (w[1] == "stop") {
            if (!mHost.IsRecording()) {
                *error = "not recording";
                return false;
            }
            mHost.RecordStop();
            return true;
        }
        double s;
        if (!ParseSeconds(w[1], &s)) {
            *error = "not a number of seconds: " + w[1];
            return false;
        }
        if (mHost.IsRecording()) {
            *error = "already recording";
            return false;
        }
        mHost.RecordStart();
        IdleUntil(s, nullptr);
        mHost.RecordStop();
        return true;
    }
    if (cmd == "retrieve") {
        if (!args(0, 0, "retrieve"))
            return false;
        if (!NeedLayout(error))
            return false;
        FBAnimationNode* frame = OutputNode(mDevice, "Frame");
        mFrameEditsAtRetrieve =
            frame && frame->GetFCurve() ? frame->GetFCurve()->GetEditCount() : -1;
        if (!mHost.ButtonClick(mLayout, "RetrieveButton", error)) {
            mFrameEditsAtRetrieve = -1;
            return false;
        }
        return true;
    }
    if (cmd == "export-bvh") {
        if (!args(2, 2, "export-bvh FILE ROOTMODEL"))
            return false;
        FBModel* m = FBHostFindModel(w[2].c_str());
        if (m == nullptr) {
            *error = "no model named " + w[2];
            return false;
        }
        return FBHostExportBvh(w[1], m, error);
    }
    if (cmd == "dump-scene") {
        if (!args(1, 1, "dump-scene FILE"))
            return false;
        return FBHostDumpScene(w[1], error);
    }
    if (cmd == "layout") {
        if (!args(0, 0, "layout"))
            return false;
        if (!NeedLayout(error))
            return false;
        std::string text = mHost.DescribeLayout(mLayout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return true;
    }
    if (cmd == "adaptive" || cmd == "spectator") {
        bool on;
        if (!args(1, 1, (cmd + " on|off").c_str()))
            return false;
        if (!ParseOnOff(w[1], &on)) {
            *error = "expected on or off, not " + w[1];
            return false;
        }
        if (!NeedLayout(error))
            return false;
        return mHost.ButtonSetState(
            mLayout, cmd == "adaptive" ? "AdaptiveSamplingToggle" : "SpectatorModeToggle", on,
            error);
    }
    *error = "unknown command (see --help)";
    return false;
}
