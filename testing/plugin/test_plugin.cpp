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

class TestDevice : public FBDevice {
    FBDeviceDeclare(TestDevice, FBDevice);

  public:
    explicit TestDevice(const char* name) : FBDevice(name) {}

    bool FBCreate() override {
        mIOCalls =
            static_cast<FBPropertyInt*>(PropertyCreate("IOCalls", kFBPT_int, "Integer", false));
        mEvalCalls =
            static_cast<FBPropertyInt*>(PropertyCreate("EvalCalls", kFBPT_int, "Integer", false));
        mIdleCalls =
            static_cast<FBPropertyInt*>(PropertyCreate("IdleCalls", kFBPT_int, "Integer", false));
        mThreads = static_cast<FBPropertyInt*>(
            PropertyCreate("DistinctThreads", kFBPT_int, "Integer", false));
        mRecording = static_cast<FBPropertyInt*>(
            PropertyCreate("RecordingNodes", kFBPT_int, "Integer", false));
        mText =
            static_cast<FBPropertyString*>(PropertyCreate("Text", kFBPT_charptr, "String", false));
        mCounter = AnimationNodeOutCreate(1, "Counter", "Integer");
        mVector = AnimationNodeOutCreate(2, "Vector", "Lcl Translation");
        mSystem.OnUIIdle.Add(this, &TestDevice::OnUIIdle);
        FBTime period;
        period.SetSecondDouble(0.005);
        SamplingPeriod = period;
        return true;
    }

    void FBDestroy() override { mSystem.OnUIIdle.Remove(this, &TestDevice::OnUIIdle); }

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
        std::lock_guard<std::mutex> l(mLock);
        int n = *mIOCalls + 1;
        *mIOCalls = n;
        if (mRecordingNodes > 0 &&
            FBPlayerControl::TheOne().GetTransportMode() == kFBTransportPlay) {
            mSamples.push_back({info.GetLocalTime(), n});
        }
        AckOneSampleReceived();
    }

    bool AnimationNodeNotify(FBAnimationNode*, FBEvaluateInfo* info) override {
        NoteThread();
        std::lock_guard<std::mutex> l(mLock);
        *mEvalCalls = *mEvalCalls + 1;
        double count = *mIOCalls;
        mCounter->WriteData(&count, info);
        double v[3] = {count, 2 * count, 3 * count};
        mVector->WriteData(v, info);
        return true;
    }

    void RecordingInitAnimation(FBAnimationNode*) override {
        std::lock_guard<std::mutex> l(mLock);
        if (mRecordingNodes++ == 0) {
            mSamples.clear();
        }
        *mRecording = mRecordingNodes;
    }

    void RecordingDoneAnimation(FBAnimationNode*) override {
        std::lock_guard<std::mutex> l(mLock);
        if (--mRecordingNodes == 0) {
            mCounter->GetFCurve()->EditClear();
            for (auto& s : mSamples) {
                double v = s.value;
                mCounter->KeyAdd(s.time, &v, kFBInterpolationConstant);
            }
        }
        *mRecording = mRecordingNodes;
    }

    void OnUIIdle(HISender, HKEvent) {
        NoteThread();
        *mIdleCalls = *mIdleCalls + 1;
    }

    // Replaces the "Vector" node, as a device does when its skeleton changes.
    void ReplaceVectorNode() {
        std::lock_guard<std::mutex> l(mLock);
        AnimationNodeDestroy(mVector);
        mVector = AnimationNodeOutCreate(2, "Vector", "Lcl Translation");
    }

    FBPropertyString* mText = nullptr;

  private:
    void NoteThread() {
        std::lock_guard<std::mutex> l(mThreadLock);
        auto id = std::this_thread::get_id();
        for (auto& t : mSeen) {
            if (t == id) {
                return;
            }
        }
        mSeen.push_back(id);
        *mThreads = static_cast<int>(mSeen.size());
    }

    struct Sample {
        FBTime time;
        int value;
    };
    FBSystem mSystem;
    std::mutex mLock, mThreadLock;
    std::vector<std::thread::id> mSeen;
    std::vector<Sample> mSamples;
    int mRecordingNodes = 0;
    FBPropertyInt* mIOCalls = nullptr;
    FBPropertyInt* mEvalCalls = nullptr;
    FBPropertyInt* mIdleCalls = nullptr;
    FBPropertyInt* mThreads = nullptr;
    FBPropertyInt* mRecording = nullptr;
    FBAnimationNode* mCounter = nullptr;
    FBAnimationNode* mVector = nullptr;
};

FBDeviceImplementation(TestDevice);
FBRegisterDevice(TESTDEVICE__CLASS, TestDevice, "Test Device", "Host layer test device",
                 "noicon.png");

class TestDeviceLayout : public FBDeviceLayout {
    FBDeviceLayoutDeclare(TestDeviceLayout, FBDeviceLayout);

  public:
    explicit TestDeviceLayout(FBDevice* device) : FBDeviceLayout(device) {}

    bool FBCreate() override {
        mDevice = static_cast<TestDevice*>(static_cast<FBDevice*>(Device));
        AddRegion("Text", "Text", 0, kFBAttachLeft, "", 1.0, -20, kFBAttachBottom, "", 1.0, 0,
                  kFBAttachRight, "", 1.0, 0, kFBAttachBottom, "", 1.0);
        AddRegion("Toggle", "Toggle", 0, kFBAttachLeft, "", 1.0, -24, kFBAttachTop, "Text", 1.0, 0,
                  kFBAttachWidth, "", 0.5, -4, kFBAttachTop, "Text", 1.0);
        AddRegion("Table", "Table", 0, kFBAttachLeft, "", 1.0, 0, kFBAttachTop, "", 1.0, 0,
                  kFBAttachRight, "", 1.0, -4, kFBAttachTop, "Toggle", 1.0);
        SetControl("Text", mEdit);
        SetControl("Toggle", mToggle);
        SetControl("Table", mTable);
        AddRegion("Replace", "Replace", 0, kFBAttachRight, "Toggle", 1.0, 0, kFBAttachTop, "Toggle",
                  1.0, 0, kFBAttachRight, "", 1.0, 0, kFBAttachBottom, "Toggle", 1.0);
        SetControl("Replace", mReplace);
        mReplace.Caption = "Replace";
        mReplace.OnClick.Add(this, &TestDeviceLayout::EventReplace);
        mToggle.Style = kFB2States;
        mToggle.Caption = "Toggle";
        mEdit.OnChange.Add(this, &TestDeviceLayout::EventText);
        mTable.OnCellChange.Add(this, &TestDeviceLayout::EventCell);
        mTable.ColumnAdd("Name");
        mTable.ColumnAdd("");
        mTable.GetColumn(1).Style = kFBCellStyleButton;
        for (int i = 0; i < 2; ++i) {
            mTable.RowAdd(i == 0 ? "first" : "second", 10 + i);
            mTable.SetCell(10 + i, 0, "None");
            mTable.SetCell(10 + i, 1, "Press");
        }
        return true;
    }

    void EventText(HISender, HKEvent) { *mDevice->mText = mEdit.Text.AsString(); }
    void EventReplace(HISender, HKEvent) { mDevice->ReplaceVectorNode(); }
    void EventCell(HISender, HKEvent event) {
        FBEventSpread e(event);
        mTable.SetCell(e.Row, 0, e.Column == 1 ? "Pressed" : "Other");
    }

  private:
    TestDevice* mDevice = nullptr;
    FBEdit mEdit;
    FBButton mToggle;
    FBButton mReplace;
    FBSpread mTable;
};

FBDeviceLayoutImplementation(TestDeviceLayout);
FBRegisterDeviceLayout(TestDeviceLayout, TESTDEVICE__LAYOUT, "TestDevice", "noicon.png");

FBLibraryDeclare(testdevice) {
    FBLibraryRegister(TestDevice);
    FBLibraryRegister(TestDeviceLayout);
}
FBLibraryDeclareEnd;
