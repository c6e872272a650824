// The host session: devices and layouts, the passes and their threads, transport, controls.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <sstream>
#include <thread>

#include "internal.h"

namespace HostSDK {

// Runs a device session: registered creators supply devices and layouts, two timed threads or
// direct calls drive the passes, and controls are operated by region name. Each pass works on a
// copy of the device list, so devices are called without the list's mutex held. The evaluation
// thread reads the devices once more before it evaluates them and then the scene. Destroying a
// device joins both threads first, because those copies hold plain pointers. Recording brackets
// the player's run with init and done calls for the output nodes found at its start.
struct FBHost::Impl {
    struct Entry {
        FBDevice* device = nullptr;
        // Stays null until CreateLayout succeeds for this device.
        FBDeviceLayout* layout = nullptr;
    };
    std::vector<std::unique_ptr<FBHostPlugin>> plugins;
    // Guards the device list and its layout pointers. It is held for lookups and edits, not while
    // a device or creator runs, so those may call back into the host.
    mutable std::mutex devicesMutex;
    std::vector<Entry> devices;

    std::thread io, eval;
    std::mutex wakeMutex;
    std::condition_variable wake;
    // Guarded by wakeMutex and tested by both loops as their wait condition.
    bool stop = false;
    bool running = false;
    double rate = 60.0;
    // Atomic because both threads run input/output passes and other threads may read the counts
    // meanwhile.
    std::atomic<long long> ioCount{0}, evalCount{0};
    std::atomic<int> evaluationId{0};
    std::function<void(std::chrono::steady_clock::time_point)> observer;

    std::mutex recordMutex;
    bool recording = false;
    // The device and node pairs that were given an init call and are still owed a done call.
    std::vector<std::pair<FBDevice*, FBAnimationNode*>> recorded;
    // Kept for the life of the host, so a node handed to a device after a recording stays valid.
    std::vector<std::unique_ptr<FBAnimationNode>> stand_ins;

    std::vector<FBDevice*> Snapshot() const {
        std::lock_guard<std::mutex> l(devicesMutex);
        std::vector<FBDevice*> r;
        for (auto& e : devices) {
            r.push_back(e.device);
        }
        return r;
    }

    // Takes the shortest positive sampling period of the devices, so that the fastest one sets the
    // pace. Periods of 0.01 and 0.004 s give 0.004; a lone 0.0001 is raised to the floor of
    // 0.0005; with no device, or none with a positive period, the result is 1/60 s.
    double IOPeriod() const {
        double p = 0;
        for (FBDevice* d : Snapshot()) {
            double s = static_cast<FBTime>(d->SamplingPeriod).GetSecondDouble();
            if (s > 0 && (p == 0 || s < p)) {
                p = s;
            }
        }
        return p > 0 ? std::max(p, 0.0005) : 1.0 / 60.0;
    }

    // Runs pass every period until stopped, on deadlines so that slow passes do not drift.
    void Loop(const std::function<double()>& period, const std::function<void()>& pass) {
        // The first deadline is now, so the first pass runs without waiting a period.
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> l(wakeMutex);
                // The predicate covers spurious wake-ups and a stop set before the wait began. A
                // true result means stop; false means the deadline passed and a pass is due. The
                // lock ends with this block, so StopThreads can set the flag while a pass is
                // running.
                if (wake.wait_until(l, next, [this] { return stop; })) {
                    return;
                }
            }
            pass();
            // The period is asked for again after each pass, so a changed sampling period takes
            // effect from the next deadline.
            auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(period()));
            // Counting from the old deadline absorbs the time of the pass: with a 10 ms step, a 4
            // ms pass leaves a 6 ms wait. A 25 ms pass leaves the deadline 15 ms in the past, and
            // the next one becomes 1 ms from now.
            next += step;
            auto now = std::chrono::steady_clock::now();
            if (next < now) {
                // Fell behind: skip the missed passes instead of bursting, and leave
                // the other threads a moment to take the device's lock.
                next = now + std::chrono::milliseconds(1);
            }
        }
    }
};

FBHost::FBHost() : mImpl(new Impl) {}

FBHost::~FBHost() {
    StopThreads();
    for (FBDevice* d : mImpl->Snapshot()) {
        DestroyDevice(d);
    }
    // Plugins are released after the devices, whose creators a plugin may have registered.
    mImpl->plugins.clear();
}

bool FBHost::LoadPlugin(const std::string& path, std::string* error) {
    auto p = FBHostPlugin::Load(path, error);
    if (!p) {
        return false;
    }
    mImpl->plugins.push_back(std::move(p));
    return true;
}

// Looks up the creator, calls it and lists the result, which then takes part in passes from the
// next snapshot on. The device stays with the host until DestroyDevice. A failure returns null and
// fills error when one is given.
FBDevice* FBHost::CreateDevice(const char* entry, const char* name, std::string* error) {
    FBRegistration r;
    if (!FBHostFindRegistration("Boxes/Devices", entry, &r) || r.creator == nullptr) {
        if (error) {
            *error = std::string("no device registered under \"Boxes/Devices\"") +
                     (entry ? std::string(" named \"") + entry + "\"" : std::string());
        }
        return nullptr;
    }
    // A null name falls back to the registration's own entry name.
    HIObject h = r.creator(nullptr, name ? name : r.entry.c_str(), nullptr);
    FBDevice* device = FBGetFBObject(h);
    if (device == nullptr) {
        if (error) {
            *error = "the creator of \"" + r.entry + "\" returned no device";
        }
        return nullptr;
    }
    std::lock_guard<std::mutex> l(mImpl->devicesMutex);
    Impl::Entry e;
    e.device = device;
    mImpl->devices.push_back(e);
    return device;
}

// Layouts are registered under the class name of their device, so the lookup key comes from the
// device itself. The creator gets the registration's description as the name and the device's
// handle as its third argument.
FBDeviceLayout* FBHost::CreateLayout(FBDevice* device, std::string* error) {
    if (device == nullptr) {
        if (error)
            *error = "no device";
        return nullptr;
    }
    FBRegistration r;
    if (!FBHostFindRegistration("UI_Associated_ClassName", device->ClassName(), &r) ||
        r.creator == nullptr) {
        if (error) {
            *error = std::string("no layout registered for ") + device->ClassName();
        }
        return nullptr;
    }
    HIObject h = r.creator(nullptr, r.description.c_str(), device->GetHIObject());
    FBDeviceLayout* layout = FBGetFBObject(h);
    if (layout == nullptr) {
        if (error) {
            *error = std::string("the layout creator for ") + device->ClassName() + " failed";
        }
        return nullptr;
    }
    std::lock_guard<std::mutex> l(mImpl->devicesMutex);
    for (auto& e : mImpl->devices) {
        if (e.device == device) {
            // Remembered beside the device so that DestroyDevice can take the layout down before
            // the device.
            e.layout = layout;
        }
    }
    return layout;
}

FBDeviceLayout* FBHost::GetLayout(FBDevice* device) const {
    std::lock_guard<std::mutex> l(mImpl->devicesMutex);
    for (auto& e : mImpl->devices) {
        if (e.device == device) {
            return e.layout;
        }
    }
    return nullptr;
}

std::vector<FBDevice*> FBHost::Devices() const {
    return mImpl->Snapshot();
}

void FBHost::DestroyDevice(FBDevice* device) {
    bool wasRunning = ThreadsRunning();
    // Joining the threads guarantees that no pass of theirs still holds a snapshot with this
    // pointer. For that reason this must not be called from a device callback or observer on one
    // of those threads: the thread would join itself.
    StopThreads();
    FBDeviceLayout* layout = nullptr;
    {
        std::lock_guard<std::mutex> l(mImpl->devicesMutex);
        auto& d = mImpl->devices;
        auto it = std::find_if(d.begin(), d.end(),
                               [&](const Impl::Entry& e) { return e.device == device; });
        if (it == d.end()) {
            return;
        }
        layout = it->layout;
        // Unlisted before teardown starts, so later snapshots no longer contain the device.
        d.erase(it);
    }
    {
        std::lock_guard<std::mutex> l(mImpl->recordMutex);
        auto& r = mImpl->recorded;
        // Drops the pending done calls of this device; otherwise RecordStop would call through a
        // deleted pointer.
        r.erase(std::remove_if(r.begin(), r.end(), [&](auto& p) { return p.first == device; }),
                r.end());
    }
    if (layout != nullptr) {
        // The layout goes first, while the device it was created for still exists.
        layout->FBDestroy();
        layout->FBDelete();
    }
    // The device is told to stop and then that it is done while it is still whole; destruction
    // follows.
    device->DeviceOperation(kOpStop);
    device->DeviceOperation(kOpDone);
    device->FBDestroy();
    device->FBDelete();
    if (wasRunning) {
        // Resumes at the rate in use before, for the devices that remain.
        StartThreads(mImpl->rate);
    }
}

bool FBHost::DeviceOperation(FBDevice* device, kDeviceOperations operation) {
    return device != nullptr && device->DeviceOperation(operation);
}

// Both threads call this, so two passes can overlap and a device may be notified from either
// thread.
void FBHost::RunIOPass() {
    FBDeviceNotifyInfo info(CurrentLocalTime(), CurrentSystemTime());
    // Chosen once per pass, so the devices in it all see the same play or stop mode.
    kDeviceIOs kind = FBPlayerControl::TheOne().IsPlaying() ? kIOPlayModeRead : kIOStopModeRead;
    for (FBDevice* d : mImpl->Snapshot()) {
        d->DeviceIONotify(kind, info);
    }
    ++mImpl->ioCount;
}

void FBHost::RunEvaluation() {
    FBTime local = CurrentLocalTime();
    FBEvaluateInfo info(local, CurrentSystemTime(), !FBPlayerControl::TheOne().IsPlaying(),
                        ++mImpl->evaluationId);
    for (FBDevice* d : mImpl->Snapshot()) {
        // Devices come before the scene, so the scene is evaluated after they have had their
        // chance to supply values for the same local time.
        d->AnimationNodeNotify(d->AnimationNodeOutGet(), &info);
    }
    FBHostEvaluateScene(local);
    ++mImpl->evalCount;
}

void FBHost::RunUIIdle() {
    KEventBase e;
    // Handlers run on the calling thread; neither loop fires this event.
    S().uiIdle.Fire(nullptr, &e);
}

// Does nothing while the threads run, so a new rate needs StopThreads first. A rate of zero or
// less becomes 60 Hz.
void FBHost::StartThreads(double evaluationRateHz) {
    if (mImpl->running) {
        return;
    }
    mImpl->rate = evaluationRateHz > 0 ? evaluationRateHz : 60.0;
    {
        std::lock_guard<std::mutex> l(mImpl->wakeMutex);
        // Cleared before the threads exist; a flag left over from the last StopThreads would end
        // both loops at once.
        mImpl->stop = false;
    }
    mImpl->running = true;
    Impl* impl = mImpl.get();
    mImpl->io = std::thread(
        [this, impl] { impl->Loop([impl] { return impl->IOPeriod(); }, [this] { RunIOPass(); }); });
    mImpl->eval = std::thread([this, impl] {
        impl->Loop([impl] { return 1.0 / impl->rate; },
                   [this, impl] {
                       // Taken before the extra read, so the time given to the observer covers
                       // that read as well as the evaluation.
                       auto began = std::chrono::steady_clock::now();
                       // A pass of its own first: the evaluation shows the newest frame
                       // that has arrived, instead of what the input/output thread read
                       // up to a sampling period ago (whose phase against this loop drifts).
                       RunIOPass();
                       RunEvaluation();
                       if (impl->observer) {
                           impl->observer(began);
                       }
                   });
    });
}

void FBHost::StopThreads() {
    if (!mImpl->running) {
        return;
    }
    {
        std::lock_guard<std::mutex> l(mImpl->wakeMutex);
        // Set under the mutex so that a loop cannot test the flag, miss the change and then sleep
        // through the notification.
        mImpl->stop = true;
    }
    mImpl->wake.notify_all();
    // A pass already under way finishes before its thread ends, so this can block for as long as
    // that pass takes.
    mImpl->io.join();
    mImpl->eval.join();
    mImpl->running = false;
}

bool FBHost::ThreadsRunning() const {
    return mImpl->running;
}
// Counts the reads of both threads and direct calls: a 120 Hz input/output loop beside a 60 Hz
// evaluation adds about 180 a second.
long long FBHost::IOPassCount() const {
    return mImpl->ioCount.load();
}
long long FBHost::EvaluationCount() const {
    return mImpl->evalCount.load();
}
// The evaluation thread reads the observer without a lock, so set it while the threads are
// stopped.
void FBHost::SetEvaluationObserver(
    std::function<void(std::chrono::steady_clock::time_point)> observer) {
    mImpl->observer = std::move(observer);
}

void FBHost::Play() {
    FBPlayerControl::TheOne().Play();
}
void FBHost::Stop() {
    FBPlayerControl::TheOne().Stop();
}

// Gathers the output nodes of all devices, gives each its init call and then starts the player. A
// call during a recording changes nothing.
void FBHost::RecordStart() {
    std::vector<std::pair<FBDevice*, FBAnimationNode*>> nodes;
    for (FBDevice* d : mImpl->Snapshot()) {
        for (FBAnimationNode* n : d->GetOutputNodes()) {
            nodes.emplace_back(d, n);
        }
    }
    {
        std::lock_guard<std::mutex> l(mImpl->recordMutex);
        if (mImpl->recording) {
            return;
        }
        mImpl->recording = true;
        // A copy is stored, so the init calls below can run from the local list without holding
        // recordMutex.
        mImpl->recorded = nodes;
    }
    for (auto& p : nodes) {
        // Each node is prepared before the player starts, so that no recorded time passes ahead of
        // its init call.
        p.first->RecordingInitAnimation(p.second);
    }
    FBPlayerControl::TheOne().Record();
    FBPlayerControl::TheOne().Play();
}

void FBHost::RecordStop() {
    std::vector<std::pair<FBDevice*, FBAnimationNode*>> nodes;
    {
        std::lock_guard<std::mutex> l(mImpl->recordMutex);
        if (!mImpl->recording) {
            return;
        }
        mImpl->recording = false;
        // The swap empties the shared list in the same locked step that ends the recording, so a
        // second call returns early and no node gets two done calls.
        nodes.swap(mImpl->recorded);
    }
    // The player halts before the done calls, the reverse of the order in RecordStart.
    FBPlayerControl::TheOne().Stop();
    for (auto& p : nodes) {
        FBAnimationNode* node = p.second;
        auto live = p.first->GetOutputNodes();
        // Compares addresses without touching the node, which may already have been deleted.
        if (std::find(live.begin(), live.end(), node) == live.end()) {
            // The device removed this node while recording: it still gets its done call, with
            // a stand-in, so that its count of recorded nodes ends at zero.
            mImpl->stand_ins.emplace_back(
                new FBAnimationNode("(removed)", "Integer", 1, nullptr, nullptr));
            node = mImpl->stand_ins.back().get();
        }
        p.first->RecordingDoneAnimation(node);
    }
}

bool FBHost::IsRecording() const {
    std::lock_guard<std::mutex> l(mImpl->recordMutex);
    return mImpl->recording;
}

FBVisualComponent* FBHost::FindControl(FBLayout* layout, const char* region) const {
    return layout != nullptr ? layout->GetControl(region) : nullptr;
}

namespace {

// Finds the control in a region and checks its type for the operations below. The kind is worded
// with its article, as in "a button", because it goes straight into the error text.
template <class T>
T* ControlOf(const FBHost& host, FBLayout* layout, const char* region, const char* kind,
             std::string* error) {
    if (layout == nullptr) {
        if (error)
            *error = "the device has no layout";
        return nullptr;
    }
    FBVisualComponent* c = host.FindControl(layout, region);
    if (c == nullptr) {
        if (error)
            *error = std::string("the layout has no control in region \"") + region + "\"";
        return nullptr;
    }
    T* t = dynamic_cast<T*>(c);
    if (t == nullptr && error) {
        *error = std::string("the control in region \"") + region + "\" is not " + kind;
    }
    return t;
}

}  // namespace

bool FBHost::EditSetText(FBLayout* layout, const char* region, const char* text,
                         std::string* error) {
    FBEdit* e = ControlOf<FBEdit>(*this, layout, region, "an edit field", error);
    if (e == nullptr) {
        return false;
    }
    // The text is set before the event fires, so a handler that reads the field sees the new
    // value.
    e->Text = text;
    KEventBase ev;
    e->OnChange.Fire(e, &ev);
    return true;
}

bool FBHost::ButtonClick(FBLayout* layout, const char* region, std::string* error) {
    FBButton* b = ControlOf<FBButton>(*this, layout, region, "a button", error);
    if (b == nullptr) {
        return false;
    }
    FBButtonStyle style = b->Style;
    // Check boxes and radio buttons flip before OnClick, so handlers see the new state. Any
    // nonzero state becomes 0, and 0 becomes 1. Other styles keep their state and just fire the
    // event.
    if (style == kFBCheckbox || style == kFBRadioButton) {
        int state = b->State;
        b->State = state != 0 ? 0 : 1;
    }
    KEventBase ev;
    b->OnClick.Fire(b, &ev);
    return true;
}

// Brings a check box to a wanted state by clicking it, so its handler runs just as for a click.
bool FBHost::ButtonSetState(FBLayout* layout, const char* region, bool on, std::string* error) {
    FBButton* b = ControlOf<FBButton>(*this, layout, region, "a button", error);
    if (b == nullptr) {
        return false;
    }
    FBButtonStyle style = b->Style;
    if (style != kFBCheckbox) {
        if (error)
            *error = std::string("the button in region \"") + region + "\" is no check box";
        return false;
    }
    // Already as wanted: a click here would flip the box the wrong way and fire a needless event.
    // With state 1 and on true, the call succeeds without an event.
    if ((static_cast<int>(b->State) != 0) == on) {
        return true;
    }
    return ButtonClick(layout, region, error);
}

// Fires the cell event for a zero-based row position and column. It writes no cell value itself;
// any effect comes from the handlers.
bool FBHost::SpreadPressCell(FBLayout* layout, const char* region, int rowIndex, int column,
                             std::string* error) {
    FBSpread* s = ControlOf<FBSpread>(*this, layout, region, "a spreadsheet", error);
    if (s == nullptr) {
        return false;
    }
    if (rowIndex < 0 || rowIndex >= s->GetRowCount()) {
        if (error) {
            *error = "row " + std::to_string(rowIndex) + " does not exist (the table has " +
                     std::to_string(s->GetRowCount()) + " rows)";
        }
        return false;
    }
    if (column < 0 || column >= s->GetColumnCount()) {
        if (error)
            *error = "column " + std::to_string(column) + " does not exist";
        return false;
    }
    KEventBase ev;
    // Handlers receive the row's reference, not its position, and the two need not be equal.
    ev.mRow = s->GetRowReference(rowIndex);
    ev.mColumn = column;
    s->OnCellChange.Fire(s, &ev);
    return true;
}

// Writes the layout as text, a line per region, with extra lines for the columns and rows of a
// spreadsheet. Control types are tried in turn, and one that matches none is shown by its class
// name.
std::string FBHost::DescribeLayout(FBLayout* layout,
                                   const std::function<std::string(int row)>& rowNote) const {
    std::ostringstream o;
    if (layout == nullptr) {
        return "no layout\n";
    }
    int lw, lh;
    layout->GetLayoutSize(&lw, &lh);
    o << "layout " << layout->ClassName() << " " << lw << "x" << lh << "\n";
    for (const std::string& name : layout->GetRegionNames()) {
        int x = 0, y = 0, w = 0, h = 0;
        layout->GetRegionPositions(name.c_str(), true, &x, &y, &w, &h);
        o << "region " << name << " x=" << x << " y=" << y << " w=" << w << " h=" << h;
        FBVisualComponent* c = layout->GetControl(name.c_str());
        if (c == nullptr) {
            o << " (empty)\n";
            continue;
        }
        if (auto* l = dynamic_cast<FBLabel*>(c)) {
            o << " label \"" << l->Caption.AsString().str() << "\"";
        } else if (auto* e = dynamic_cast<FBEdit*>(c)) {
            o << " edit \"" << e->Text.AsString().str() << "\"";
        } else if (auto* b = dynamic_cast<FBButton*>(c)) {
            FBButtonStyle st = b->Style;
            o << (st == kFBCheckbox ? " checkbox \"" : " button \"") << b->Caption.AsString().str()
              << "\"";
            // Just check boxes show their state; a radio button is printed as a plain button.
            if (st == kFBCheckbox) {
                o << " state=" << static_cast<int>(b->State);
            }
        } else if (auto* s = dynamic_cast<FBSpread*>(c)) {
            o << " spreadsheet";
            o << "\n  columns:";
            // Column -1 holds the row captions. GetColumnCount does not include it, so it is
            // written ahead of the loop.
            o << " [-1] \"" << s->GetColumnCaption(-1).str() << "\" w=" << s->GetColumnWidth(-1);
            for (int i = 0; i < s->GetColumnCount(); ++i) {
                o << " | [" << i << "] \"" << s->GetColumnCaption(i).str()
                  << "\" w=" << s->GetColumnWidth(i) << " style=" << s->GetColumnStyle(i);
            }
            for (int r = 0; r < s->GetRowCount(); ++r) {
                // Cells are read by row reference, while the caption and the caller's note go by
                // row position.
                kReference ref = s->GetRowReference(r);
                o << "\n  row " << r << " \"" << s->GetRowCaption(r).str() << "\"";
                if (rowNote) {
                    o << " " << rowNote(r);
                }
                for (int i = 0; i < s->GetColumnCount(); ++i) {
                    o << " | " << s->GetCellText(ref, i).str();
                }
            }
        } else {
            o << " " << c->ClassName();
        }
        o << "\n";
    }
    return o.str();
}

}  // namespace HostSDK
