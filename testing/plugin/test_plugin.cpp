// A device plug-in for the host layer's tests. It counts the host's calls per thread kind,
// acknowledges one sample per input/output pass, writes the pass count into its "Counter"
// output node at every evaluation, keys the samples seen while recording, and has a layout
// with a field, a check box and a table. Its counters are device properties, so a test reads
// them through the property list without sharing any symbol with the plug-in.
#include <fbsdk/fbsdk.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace HostSDK;

// Host callbacks may come on different threads. _lock guards the pass counters, the samples and
// the use of the output nodes, while _threadLock guards the list of threads seen. NoteThread()
// releases its lock before a callback takes _lock, so the two are never held together.
class TestDevice : public FBDevice {
    FBDeviceDeclare(TestDevice, FBDevice);

  public:
    explicit TestDevice(const char* name) : FBDevice(name) {}

    // Fills the property and node pointers that the callbacks use without a null check, so it has
    // to run before any of them.
    bool FBCreate() override {
        _iOCalls =
            static_cast<FBPropertyInt*>(PropertyCreate("IOCalls", kFBPT_int, "Integer", false));
        _evalCalls =
            static_cast<FBPropertyInt*>(PropertyCreate("EvalCalls", kFBPT_int, "Integer", false));
        _idleCalls =
            static_cast<FBPropertyInt*>(PropertyCreate("IdleCalls", kFBPT_int, "Integer", false));
        _threads = static_cast<FBPropertyInt*>(
            PropertyCreate("DistinctThreads", kFBPT_int, "Integer", false));
        _recording = static_cast<FBPropertyInt*>(
            PropertyCreate("RecordingNodes", kFBPT_int, "Integer", false));
        _text =
            static_cast<FBPropertyString*>(PropertyCreate("Text", kFBPT_charptr, "String", false));
        _counter = AnimationNodeOutCreate(1, "Counter", "Integer");
        _vector = AnimationNodeOutCreate(2, "Vector", "Lcl Translation");
        _system.OnUIIdle.Add(this, &TestDevice::OnUIIdle);
        FBTime period;
        // Asks for a pass every 5 ms, or 200 a second.
        period.SetSecondDouble(0.005);
        SamplingPeriod = period;
        return true;
    }

    // Undoes the registration made in FBCreate(); left in place, it would have the idle event call
    // into a destroyed device.
    void FBDestroy() override { _system.OnUIIdle.Remove(this, &TestDevice::OnUIIdle); }

    // Start and stop return the value they just put in Online, so stop returns false. Other
    // operations go to the base class.
    bool DeviceOperation(kDeviceOperations op) override {
        if (op == kOpStart) {
            Online = true;
            return true;
        }
        if (op == kOpStop) {
            Online = false;
            return false;
        }
        return FBDevice::DeviceOperation(op);
    }

    void DeviceIONotify(kDeviceIOs, FBDeviceNotifyInfo& info) override {
        NoteThread();
        std::lock_guard<std::mutex> l(_lock);
        int n = *_iOCalls + 1;
        *_iOCalls = n;
        // A sample needs both an open recording and a playing transport. It carries the pass
        // number just stored, so the key written later equals the counter at that moment.
        if (_recordingNodes > 0 &&
            FBPlayerControl::TheOne().GetTransportMode() == kFBTransportPlay) {
            _samples.push_back({info.GetLocalTime(), n});
        }
        AckOneSampleReceived();
    }

    bool AnimationNodeNotify(FBAnimationNode*, FBEvaluateInfo* info) override {
        NoteThread();
        std::lock_guard<std::mutex> l(_lock);
        *_evalCalls = *_evalCalls + 1;
        double count = *_iOCalls;
        _counter->WriteData(&count, info);
        // Built from the same count as the "Counter" value, under the same lock, so both outputs
        // of one evaluation agree. At pass 7 the vector is 7, 14, 21, which tells its components
        // apart.
        double v[3] = {count, 2 * count, 3 * count};
        _vector->WriteData(v, info);
        return true;
    }

    void RecordingInitAnimation(FBAnimationNode*) override {
        std::lock_guard<std::mutex> l(_lock);
        // Counts the nodes being recorded. Only the first one clears the samples, so a further
        // node starting later doesn't discard what has been collected.
        if (_recordingNodes++ == 0) {
            _samples.clear();
        }
        *_recording = _recordingNodes;
    }

    void RecordingDoneAnimation(FBAnimationNode*) override {
        std::lock_guard<std::mutex> l(_lock);
        // Keys are written when the last node finishes: with two nodes the count goes from 2 to 1
        // with nothing written, then to 0. Earlier keys are cleared first, so they don't mix with
        // the new samples.
        if (--_recordingNodes == 0) {
            _counter->GetFCurve()->EditClear();
            for (auto& s : _samples) {
                double v = s.value;
                // Constant interpolation holds each count until the next key, so the curve shows
                // no fractional passes in between.
                _counter->KeyAdd(s.time, &v, kFBInterpolationConstant);
            }
        }
        *_recording = _recordingNodes;
    }

    void OnUIIdle(HISender, HKEvent) {
        NoteThread();
        *_idleCalls = *_idleCalls + 1;
    }

    // Replaces the "Vector" node, as a device does when its skeleton changes.
    void ReplaceVectorNode() {
        // AnimationNodeNotify() writes through _vector under this lock. Without it, an evaluation
        // could use the node between its destruction and the assignment of the new one.
        std::lock_guard<std::mutex> l(_lock);
        AnimationNodeDestroy(_vector);
        _vector = AnimationNodeOutCreate(2, "Vector", "Lcl Translation");
    }

    FBPropertyString* _text = nullptr;

  private:
    // Counts distinct thread ids, not calls. An id can be reused after its thread has ended, so
    // the total may be lower than the number of threads that ever called.
    void NoteThread() {
        std::lock_guard<std::mutex> l(_threadLock);
        auto id = std::this_thread::get_id();
        for (auto& t : _seen) {
            if (t == id) {
                return;
            }
        }
        _seen.push_back(id);
        *_threads = static_cast<int>(_seen.size());
    }

    struct Sample {
        FBTime time;
        int value;
    };
    FBSystem _system;
    std::mutex _lock, _threadLock;
    std::vector<std::thread::id> _seen;
    std::vector<Sample> _samples;
    // Nodes between RecordingInitAnimation() and RecordingDoneAnimation(); above zero means a
    // recording is open.
    int _recordingNodes = 0;
    FBPropertyInt* _iOCalls = nullptr;
    FBPropertyInt* _evalCalls = nullptr;
    FBPropertyInt* _idleCalls = nullptr;
    FBPropertyInt* _threads = nullptr;
    FBPropertyInt* _recording = nullptr;
    FBAnimationNode* _counter = nullptr;
    FBAnimationNode* _vector = nullptr;
};

FBDeviceImplementation(TestDevice);
FBRegisterDevice(TESTDEVICE__CLASS, TestDevice, "Test Device", "Host layer test device",
                 "noicon.png");

class TestDeviceLayout : public FBDeviceLayout {
    FBDeviceLayoutDeclare(TestDeviceLayout, FBDeviceLayout);

  public:
    explicit TestDeviceLayout(FBDevice* device) : FBDeviceLayout(device) {}

    bool FBCreate() override {
        // The inner cast gets the device pointer out of the Device member, the outer one narrows
        // it. The narrowing isn't checked at run time, so this layout must be attached only to a
        // TestDevice.
        _device = static_cast<TestDevice*>(static_cast<FBDevice*>(Device));
        // Regions are stacked from the bottom, each attached to ones already added. In a layout
        // 200 high, Text covers 180 to 200, Toggle 156 to 176 and Table 0 to 152; Replace fills
        // the space to the right of Toggle.
        AddRegion("Text", "Text", 0, kFBAttachLeft, "", 1.0, -20, kFBAttachBottom, "", 1.0, 0,
                  kFBAttachRight, "", 1.0, 0, kFBAttachBottom, "", 1.0);
        AddRegion("Toggle", "Toggle", 0, kFBAttachLeft, "", 1.0, -24, kFBAttachTop, "Text", 1.0, 0,
                  kFBAttachWidth, "", 0.5, -4, kFBAttachTop, "Text", 1.0);
        AddRegion("Table", "Table", 0, kFBAttachLeft, "", 1.0, 0, kFBAttachTop, "", 1.0, 0,
                  kFBAttachRight, "", 1.0, -4, kFBAttachTop, "Toggle", 1.0);
        SetControl("Text", _edit);
        SetControl("Toggle", _toggle);
        SetControl("Table", _table);
        AddRegion("Replace", "Replace", 0, kFBAttachRight, "Toggle", 1.0, 0, kFBAttachTop, "Toggle",
                  1.0, 0, kFBAttachRight, "", 1.0, 0, kFBAttachBottom, "Toggle", 1.0);
        SetControl("Replace", _replace);
        _replace.Caption = "Replace";
        _replace.OnClick.Add(this, &TestDeviceLayout::EventReplace);
        _toggle.Style = kFB2States;
        _toggle.Caption = "Toggle";
        _edit.OnChange.Add(this, &TestDeviceLayout::EventText);
        _table.OnCellChange.Add(this, &TestDeviceLayout::EventCell);
        _table.ColumnAdd("Name");
        _table.ColumnAdd("");
        _table.GetColumn(1).Style = kFBCellStyleButton;
        for (int i = 0; i < 2; ++i) {
            // 10 and 11 are row references, not positions, and SetCell() takes the same
            // references.
            _table.RowAdd(i == 0 ? "first" : "second", 10 + i);
            _table.SetCell(10 + i, 0, "None");
            _table.SetCell(10 + i, 1, "Press");
        }
        return true;
    }

    // Copies the edited text into a device property, where a test can read it.
    void EventText(HISender, HKEvent) { *_device->_text = _edit.Text.AsString(); }
    void EventReplace(HISender, HKEvent) { _device->ReplaceVectorNode(); }
    void EventCell(HISender, HKEvent event) {
        FBEventSpread e(event);
        // e.Row is the row's reference, so it goes straight back into SetCell(). Column 1 holds
        // the buttons, and the outcome shows in column 0 of the same row.
        _table.SetCell(e.Row, 0, e.Column == 1 ? "Pressed" : "Other");
    }

  private:
    TestDevice* _device = nullptr;
    FBEdit _edit;
    FBButton _toggle;
    FBButton _replace;
    FBSpread _table;
};

FBDeviceLayoutImplementation(TestDeviceLayout);
FBRegisterDeviceLayout(TestDeviceLayout, TESTDEVICE__LAYOUT, "TestDevice", "noicon.png");

// Registers the device and its layout together, so loading the library makes both available to the
// host.
FBLibraryDeclare(testdevice) {
    FBLibraryRegister(TestDevice);
    FBLibraryRegister(TestDeviceLayout);
}
FBLibraryDeclareEnd;
