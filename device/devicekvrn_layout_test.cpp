// The device's settings layout in the real host layer: its registration, the
// regions and controls, the character table and every control's effect.
#include <fbsdk/host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "device/device_test_harness.h"
#include "device/devicekvrn_layout.h"
#include "testing/stderr_capture.h"

using namespace HostSDK;

using namespace devtest;
using KC = KVRNClass;

namespace {

// Drives the panel as a user would and checks the effect on the device, the saved settings and the
// log. Each test opens a device through the harness, gets its layout from the registered creator,
// and acts on controls by region name. What the panel polls for shows up only after h.uiIdle(), so
// that call stands between an outside change and the check of the panel. The last test walks one
// connection through its states in order and compares the status row after each step.
const char kTable[] = "CharSpreadsheet";

// Gives four joints in a fixed order: 0 is MT1_Hips, 1 MT1_Spine, 2 MT2_Hips and 3 MT2_Spine.
// Character k thus starts at joint 2k, and the table test depends on these indices. Only the hips
// have a channel, one per character, which makes the channel count 2.
KC::AnimationData TwoCharacters() {
    KC::AnimationData d;
    d.channel_count = 2;
    for (int k = 0; k < 2; ++k) {
        std::string p = "MT" + std::to_string(k + 1) + "_";
        d.joints.push_back(Joint(p + "Hips", "", {Channel(2, KC::XAxis, k)}));
        // The spine names the hips with its own prefix as parent, which keeps the two skeletons
        // apart.
        d.joints.push_back(Joint(p + "Spine", p + "Hips", {}, {0, 5, 0}));
    }
    return d;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The layout as the host makes it for a device: through its registration.
// Destroyed before the device, as the host does.
class LayoutOwner {
  public:
    ~LayoutOwner() { destroy(); }
    // Goes through the registry and not the constructor, so that the creator's checks and FBCreate
    // are exercised too. The owner holds one layout at a time.
    KVRNDeviceLayout* create(KVRNDevice* device) {
        FBRegistration r;
        EXPECT_TRUE(FBHostFindRegistration("UI_Associated_ClassName", "KVRNDevice", &r));
        // EXPECT_TRUE records a failure but does not return, so a missing creator has to be caught
        // here.
        if (r.creator == nullptr) {
            return nullptr;
        }
        FBDeviceLayout* l =
            FBGetFBObject(r.creator(nullptr, r.description.c_str(), device->GetHIObject()));
        // The plug-in's class is a twin of the one linked into the tests.
        _layout = static_cast<KVRNDeviceLayout*>(l);
        return _layout;
    }
    // FBDestroy comes first because it removes the callbacks through the device, which must still
    // exist. Clearing the pointer makes a second call, such as the destructor's, do nothing.
    void destroy() {
        if (_layout != nullptr) {
            _layout->FBDestroy();
            _layout->FBDelete();
            _layout = nullptr;
        }
    }

  private:
    KVRNDeviceLayout* _layout = nullptr;
};

class LayoutTest : public testing::Test {
  protected:
    // Creates the device (connected to a server with description, when it has
    // joints) and its layout.
    void open(const KC::AnimationData& description) {
        // Set before connect(), so that the server has the description when the device arrives.
        h.server.description = description;
        dev = h.create();
        ASSERT_NE(dev, nullptr);
        // Without joints there is no connection, which leaves a device with no characters for the
        // tests that only need the panel.
        if (!description.joints.empty()) {
            ASSERT_TRUE(h.connect());
        }
        layout = owner.create(dev);
        ASSERT_NE(layout, nullptr);
    }
    // Null when the region is unknown or holds another kind of control, so a test asserts the
    // result before relying on it.
    FBSpread* table() { return dynamic_cast<FBSpread*>(host.FindControl(layout, kTable)); }
    FBButton* button(const char* region) {
        return dynamic_cast<FBButton*>(host.FindControl(layout, region));
    }
    // Takes the route of a real press, through the cell event and then _cellButtonPressed. Being
    // an assertion helper, it has to return void.
    void press(int row, int column) {
        std::string error;
        ASSERT_TRUE(host.SpreadPressCell(layout, kTable, row, column, &error)) << error;
    }
    void type(const char* region, const char* text) {
        std::string error;
        ASSERT_TRUE(host.EditSetText(layout, region, text, &error)) << error;
    }
    void click(const char* region) {
        std::string error;
        ASSERT_TRUE(host.ButtonClick(layout, region, &error)) << error;
    }
    std::string cell(int row, int column) {
        // Cell text is addressed by row reference, not by position, hence the lookup. The layout
        // uses the character number as reference, so both are the same number here.
        FBSpread* t = table();
        return t->GetCellText(t->GetRowReference(row), column).str();
    }

    DeviceHarness h;
    LayoutOwner owner;  // destroyed before the harness destroys the device
    // Only presses controls; the devices belong to the harness's host.
    FBHost host;
    KVRNDevice* dev = nullptr;
    KVRNDeviceLayout* layout = nullptr;
};

TEST_F(LayoutTest, RegistrationTypeAndAnEmptyTable) {
    FBRegistration r;
    ASSERT_TRUE(FBHostFindRegistration("UI_Associated_ClassName", "KVRNDevice", &r));
    EXPECT_EQ(r.description, "KVRNDevice Device Layout");
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.icon, "device_noicon.png");

    // Started before open(), because the first fill already happens inside FBCreate.
    kvrntest::StderrCapture capture;
    open(KC::AnimationData());
    std::string err = capture.finish();
    // The three messages must be adjacent. The device's own line in the middle shows that the flag
    // is cleared during the fill and not after it.
    EXPECT_TRUE(Contains(err,
                         "Filling spreadsheet\nCleared chars changed\n"
                         "Done recreating spreadsheet.\n"))
        << err;
    EXPECT_STREQ(layout->ClassName(), "KVRNDeviceLayout");
    // The first four ids are matched in the layout's own Is; FBComponent's is reached only through
    // the call to the base.
    for (int id : {layout->GetTypeId(), FBDeviceLayout::TypeInfo, FBLayout::TypeInfo,
                   FBVisualComponent::TypeInfo, FBComponent::TypeInfo}) {
        EXPECT_TRUE(layout->Is(id)) << id;
    }
    EXPECT_FALSE(layout->Is(FBDevice::TypeInfo));
    EXPECT_NE(layout->GetTypeId(), dev->GetTypeId());

    // A device without a description: the four columns and no rows.
    FBSpread* t = table();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->GetColumnCount(), 4);
    EXPECT_EQ(t->GetRowCount(), 0);
    EXPECT_EQ(t->GetColumnWidth(-1), 150);
    EXPECT_EQ(t->GetColumnCaption(0).str(), "Model Root");
    EXPECT_EQ(t->GetColumnWidth(0), 150);
    EXPECT_EQ(t->GetColumnStyle(0), kFBCellStyleString);
    // The button columns have empty headings because their captions are put into the cells, row by
    // row.
    for (int c = 1; c < 4; ++c) {
        EXPECT_EQ(t->GetColumnCaption(c).str(), "");
        EXPECT_EQ(t->GetColumnWidth(c), 60);
        EXPECT_EQ(t->GetColumnStyle(c), kFBCellStyleButton);
    }
    // A flag left set would make the next UI idle fill the table again.
    EXPECT_FALSE(dev->charsChanged());
    // FBCreate holds the device lock while it works; these two lines show that it was given back.
    EXPECT_FALSE(dev->TEST_state().ui_active);
    EXPECT_TRUE(dev->TEST_state().lock_owner.empty());
}

TEST_F(LayoutTest, RegionsFollowTheLayoutsSize) {
    open(KC::AnimationData());
    struct Rect {
        const char* region;
        int x, y, w, h;
    };
    // Worked out by hand from the attachments: four 15-pixel rows along the
    // bottom edge, 4 pixels apart, and the table above them.
    struct Size {
        // At 400 by 300 the address row starts at 300 - 15 = 285. The Retrieve row runs from 285 -
        // 19 = 266 to 285 - 4 = 281, so it is 15 high. The next two rows start at 247 and 228 in
        // the same way, and the table ends at 228 - 4 = 224.
        int width, height;
        // The second size separates fixed from scaled parts: the address row keeps its widths of
        // 100 and 96, while the half-width regions grow from 200 to 320.
        Rect rects[10];
    } sizes[] = {
        {400,
         300,
         {{"ServerIPLabel", 0, 285, 100, 15},
          {"ServerIP", 104, 285, 96, 15},
          {"WorldScaleLabel", 204, 285, 96, 15},
          {"WorldScale", 304, 285, 96, 15},
          {"RetrieveButton", 0, 266, 200, 15},
          {"SamplingFollowsStreamToggle", 200, 266, 200, 15},
          {"AdaptiveSamplingToggle", 0, 247, 200, 15},
          {"SpectatorModeToggle", 200, 247, 200, 15},
          {"ConnectionStatus", 0, 228, 400, 15},
          {"CharSpreadsheet", 0, 0, 400, 224}}},
        {640,
         480,
         {{"ServerIPLabel", 0, 465, 100, 15},
          {"ServerIP", 104, 465, 96, 15},
          {"WorldScaleLabel", 204, 465, 96, 15},
          {"WorldScale", 304, 465, 96, 15},
          {"RetrieveButton", 0, 446, 320, 15},
          {"SamplingFollowsStreamToggle", 320, 446, 320, 15},
          {"AdaptiveSamplingToggle", 0, 427, 320, 15},
          {"SpectatorModeToggle", 320, 427, 320, 15},
          {"ConnectionStatus", 0, 408, 640, 15},
          {"CharSpreadsheet", 0, 0, 640, 404}}},
    };
    for (const Size& s : sizes) {
        layout->SetLayoutSize(s.width, s.height);
        for (const Rect& r : s.rects) {
            // No expected value is -1, so an output that was never written fails the comparison.
            // The height is hh because h is the fixture's harness.
            int x = -1, y = -1, w = -1, hh = -1;
            ASSERT_TRUE(layout->GetRegionPositions(r.region, true, &x, &y, &w, &hh)) << r.region;
            EXPECT_EQ(x, r.x) << r.region << " at " << s.width;
            EXPECT_EQ(y, r.y) << r.region << " at " << s.width;
            EXPECT_EQ(w, r.w) << r.region << " at " << s.width;
            EXPECT_EQ(hh, r.h) << r.region << " at " << s.width;
            EXPECT_EQ(layout->GetRegionTitle(r.region).str(), r.region);
        }
    }
    // Equals the number of rectangles checked per size, so a newly added region fails here until
    // it gets its own.
    EXPECT_EQ(layout->GetRegionNames().size(), 10u);

    // The controls in their regions, with their captions.
    struct Caption {
        const char* region;
        const char* caption;
    } labels[] = {{"ServerIPLabel", "Server Address:"}, {"WorldScaleLabel", "World Scale:"}};
    for (const Caption& c : labels) {
        FBLabel* l = dynamic_cast<FBLabel*>(host.FindControl(layout, c.region));
        ASSERT_NE(l, nullptr) << c.region;
        EXPECT_EQ(l->Caption.AsString().str(), c.caption);
    }
    Caption buttons[] = {{"RetrieveButton", "Retrieve"},
                         {"AdaptiveSamplingToggle", "Adaptive Sampling"},
                         {"SpectatorModeToggle", "Spectator Mode"},
                         {"SamplingFollowsStreamToggle", "Sampling Follows Stream"}};
    for (const Caption& c : buttons) {
        FBButton* b = button(c.region);
        ASSERT_NE(b, nullptr) << c.region;
        EXPECT_EQ(b->Caption.AsString().str(), c.caption);
    }
    EXPECT_EQ(static_cast<FBButtonStyle>(button("AdaptiveSamplingToggle")->Style), kFB2States);
    EXPECT_EQ(static_cast<FBButtonStyle>(button("SpectatorModeToggle")->Style), kFB2States);
    EXPECT_EQ(static_cast<FBButtonStyle>(button("SamplingFollowsStreamToggle")->Style), kFB2States);
    // Only the kind of control matters here; the texts are checked in the next test.
    EXPECT_NE(dynamic_cast<FBEdit*>(host.FindControl(layout, "ServerIP")), nullptr);
    EXPECT_NE(dynamic_cast<FBEdit*>(host.FindControl(layout, "WorldScale")), nullptr);
}

TEST_F(LayoutTest, FieldsAndTogglesStartFromTheDevicesSettings) {
    // Presets must come before open(), since the layout copies the device's settings into its
    // controls while it is created.
    h.presetConfig("ServerIPAddr", "10.1.2.3");
    h.presetConfig("WorldScale", "0.01");
    h.presetConfig("SpectatorMode", "1");
    open(KC::AnimationData());
    FBEdit* ip = dynamic_cast<FBEdit*>(host.FindControl(layout, "ServerIP"));
    FBEdit* scale = dynamic_cast<FBEdit*>(host.FindControl(layout, "WorldScale"));
    ASSERT_TRUE(ip != nullptr && scale != nullptr);
    EXPECT_EQ(ip->Text.AsString().str(), "10.1.2.3");
    // The value has been through a float and back to text, and still has to read as it was
    // entered.
    EXPECT_EQ(scale->Text.AsString().str(), "0.01");
    EXPECT_EQ(static_cast<int>(button("SpectatorModeToggle")->State), 1);
    // Neither of the last two settings was preset, so these are the defaults: adaptive sampling
    // off, following the stream on.
    EXPECT_EQ(static_cast<int>(button("AdaptiveSamplingToggle")->State), 0);
    EXPECT_EQ(static_cast<int>(button("SamplingFollowsStreamToggle")->State), 1);
}

TEST_F(LayoutTest, TheSamplingToggleShowsAndWritesTheSetting) {
    // The default is on, so the preset of 0 proves that the toggle reads the setting, and it makes
    // the first click switch on.
    h.presetConfig("SamplingFollowsStream", "0");
    open(KC::AnimationData());
    ASSERT_EQ(static_cast<int>(button("SamplingFollowsStreamToggle")->State), 0);
    EXPECT_FALSE(dev->samplingFollowsStream());
    click("SamplingFollowsStreamToggle");
    EXPECT_TRUE(dev->samplingFollowsStream());
    EXPECT_EQ(h.configValue("SamplingFollowsStream"), "1");
    click("SamplingFollowsStreamToggle");
    EXPECT_FALSE(dev->samplingFollowsStream());
    EXPECT_EQ(h.configValue("SamplingFollowsStream"), "0");
    // With the setting off again, the sampling period must read 1/60 second.
    FBTime period = dev->SamplingPeriod;
    EXPECT_DOUBLE_EQ(period.GetSecondDouble(), 1.0 / 60);
}

TEST_F(LayoutTest, TheTableListsEveryCharacterAndItsButtonsBindThem) {
    open(TwoCharacters());
    // The models bear the joint names without the MT prefix, and the spine is a child of the hips.
    // Selecting the hips alone is therefore enough for both joints to be bound below.
    FBModel* hips = new FBModelRoot("Char:Hips");
    FBModel* spine = new FBModelSkeleton("Char:Spine");
    hips->Children.Add(spine);
    FBSpread* t = table();
    ASSERT_EQ(t->GetRowCount(), 2);

    // "Attach" in row 1 binds the second character to the selected model.
    FBHostSelectModel(hips);
    kvrntest::StderrCapture capture;
    press(1, 1);
    // The press only changes the binding; the table is refilled when the idle handler sees the
    // changed flag.
    h.uiIdle();
    std::string err = capture.finish();
    EXPECT_TRUE(Contains(err, "Cell Change\n")) << err;
    EXPECT_TRUE(Contains(err, "Bound char 1 to model Char:Hips\n")) << err;
    EXPECT_TRUE(Contains(err, "Chars changed\nFilling spreadsheet\n")) << err;
    // Joints 2 and 3 belong to the second character, the one in row 1.
    EXPECT_EQ(dev->TEST_jointInfos()[2].model, hips);
    EXPECT_EQ(dev->TEST_jointInfos()[3].model, spine);
    ASSERT_EQ(t->GetRowCount(), 2);
    const char* models[] = {"None", "Char:Hips"};
    for (int r = 0; r < 2; ++r) {
        // Both rows are captioned "Hips", because the MT1_ and MT2_ prefixes are left out. Only
        // the row reference tells the characters apart.
        EXPECT_EQ(t->GetRowCaption(r).str(), "Hips");
        EXPECT_EQ(t->GetRowReference(r), r);
        EXPECT_EQ(cell(r, 0), models[r]);
        EXPECT_EQ(cell(r, 1), "Attach");
        EXPECT_EQ(cell(r, 2), "Create");
        EXPECT_EQ(cell(r, 3), "Detach");
    }
    // The lock was the layout's and has been given back.
    EXPECT_FALSE(dev->TEST_state().ui_active);
    EXPECT_TRUE(dev->TEST_state().lock_owner.empty());

    // "Detach" in row 1, then the UI idle redraws the row.
    capture.start();
    press(1, 3);
    h.uiIdle();
    err = capture.finish();
    EXPECT_TRUE(Contains(err, "Unbound char 1\n")) << err;
    EXPECT_TRUE(Contains(err, "Chars changed\n")) << err;
    EXPECT_EQ(cell(1, 0), "None");
    EXPECT_EQ(dev->TEST_jointInfos()[2].model, nullptr);

    // "Create" in row 0 builds a skeleton and binds the first character to it.
    press(0, 2);
    h.uiIdle();
    // The new skeleton takes the joint's prefix as namespace: MT1_Hips becomes MT1:Hips.
    EXPECT_EQ(cell(0, 0), "MT1:Hips");
    ASSERT_NE(dev->TEST_jointInfos()[1].model, nullptr);
    EXPECT_EQ(dev->TEST_jointInfos()[1].model->GetFullName().str(), "MT1:Spine");

    // Deleting the bound root model in the scene shows the character unbound.
    dev->TEST_jointInfos()[0].model->FBDelete();
    h.uiIdle();
    EXPECT_EQ(cell(0, 0), "None");

    // Without a change the next UI idle leaves the table alone.
    capture.start();
    h.uiIdle();
    err = capture.finish();
    EXPECT_FALSE(Contains(err, "Chars changed")) << err;

    // The row-header column and rows that no longer exist do nothing.
    KEventBase e;
    // Fired on the control directly, so that positions the table does not have still reach the
    // handler. Row 7 is past the two characters, and column -1 is the row header.
    e.mRow = 7;
    e.mColumn = 1;
    t->OnCellChange.Fire(t, &e);
    e.mRow = 0;
    e.mColumn = -1;
    t->OnCellChange.Fire(t, &e);
    // A flag still clear shows that neither event changed a binding.
    EXPECT_FALSE(dev->charsChanged());
}

TEST_F(LayoutTest, TheFieldsSetTheServerAddressAndTheWorldScale) {
    open(KC::AnimationData());
    type("ServerIP", "127.0.0.1:5000");
    EXPECT_STREQ(dev->serverAddr(), "127.0.0.1:5000");
    EXPECT_EQ(h.configValue("ServerIPAddr"), "127.0.0.1:5000");
    // The texts cover a plain number, no number at all, a whole number and a number with a unit.
    // The last column is what the device writes to its configuration after parsing, so "0.5cm" is
    // stored as "0.5".
    struct Case {
        const char* text;
        float scale;
        const char* stored;
    } cases[] = {{"2.54", 2.54f, "2.54"},
                 {"abc", 0.0f, "0"},
                 {"100", 100.0f, "100"},
                 {"0.5cm", 0.5f, "0.5"}};
    for (const Case& c : cases) {
        type("WorldScale", c.text);
        EXPECT_EQ(dev->worldScale(), c.scale) << c.text;
        EXPECT_EQ(h.configValue("WorldScale"), c.stored) << c.text;
    }
}

TEST_F(LayoutTest, TheSpectatorToggleFollowsThePropertyAtTheNextIdle) {
    h.presetConfig("SpectatorMode", "1");
    open(KC::AnimationData());
    FBButton* toggle = button("SpectatorModeToggle");
    ASSERT_EQ(static_cast<int>(toggle->State), 1);

    // Switched off in the host's property view.
    FBProperty* p = dev->PropertyList.Find("Spectator Mode");
    ASSERT_NE(p, nullptr);
    bool off = false;
    p->SetData(&off);
    EXPECT_FALSE(dev->spectatorModeIsEnabled());
    // Still the old state, since only the idle handler copies the mode back into the toggle.
    EXPECT_EQ(static_cast<int>(toggle->State), 1);
    h.uiIdle();
    EXPECT_EQ(static_cast<int>(toggle->State), 0);
    EXPECT_EQ(h.configValue("SpectatorMode"), "1");  // that path leaves the file alone

    // The toggle itself switches the mode and writes the file.
    click("SpectatorModeToggle");
    // The idle before had set the button to 0, so this click turns it to 1. Had the toggle stayed
    // at 1, the same click would have asked for off.
    EXPECT_TRUE(dev->spectatorModeIsEnabled());
    EXPECT_EQ(h.configValue("SpectatorMode"), "1");
    click("SpectatorModeToggle");
    EXPECT_FALSE(dev->spectatorModeIsEnabled());
    EXPECT_EQ(h.configValue("SpectatorMode"), "0");
    h.uiIdle();
    EXPECT_EQ(static_cast<int>(toggle->State), 0);
}

TEST_F(LayoutTest, TheAdaptiveToggleTakesEffectWhileAnotherHandlerHoldsTheLock) {
    open(KC::AnimationData());
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The lock has to be held by another thread, because the clicks are made on this one.
    std::thread holder([&] {
        dev->lock("another handler", false);
        {
            std::unique_lock<std::mutex> l(m);
            held = true;
            cv.notify_all();
            // The wait lets go of m, so the test can set release. After ten seconds it gives up,
            // so a click that blocked on the device lock would end in a failed check and not in a
            // hang.
            cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
        }
        dev->unlock(false);
    });
    {
        std::unique_lock<std::mutex> l(m);
        // Without this wait the clicks could come before the lock is taken and prove nothing.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return held; }));
    }
    click("AdaptiveSamplingToggle");
    // Results are kept and checked after the join, so the holder is released first whatever they
    // are.
    bool on = dev->adaptiveSampling();
    click("AdaptiveSamplingToggle");
    bool off = !dev->adaptiveSampling();
    click("AdaptiveSamplingToggle");
    // The same owner after three clicks shows that the lock was held all along and that the toggle
    // did not need it.
    EXPECT_EQ(dev->TEST_state().lock_owner, "another handler");
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    }
    holder.join();
    EXPECT_TRUE(on);
    EXPECT_TRUE(off);
    // Three clicks give on, off, on.
    EXPECT_TRUE(dev->adaptiveSampling());
    // The UI idle does not reset it.
    h.uiIdle();
    // EventUIIdle writes back the spectator toggle but not this one.
    EXPECT_EQ(static_cast<int>(button("AdaptiveSamplingToggle")->State), 1);
}

TEST_F(LayoutTest, RetrieveReachesTheDevice) {
    open(KC::AnimationData());
    kvrntest::StderrCapture capture;
    click("RetrieveButton");
    std::string err = capture.finish();
    // The device's own message proves that the click got through; with no character data there is
    // nothing to retrieve.
    EXPECT_TRUE(Contains(err, "Not enough keys.\n")) << err;
    EXPECT_FALSE(dev->TEST_state().ui_active);
}

}  // namespace

namespace {

// The status line with its measured rate (wall-clock dependent) as "R".
std::string WithoutRate(const std::string& line) {
    // Replaces digits, a dot, one digit and " fps": "59.9 fps" becomes "R fps". A line without a
    // rate passes unchanged.
    return std::regex_replace(line, std::regex("[0-9]+\\.[0-9] fps"), "R fps");
}

}  // namespace

// The status row through every state, as the layout shows it at UI idle, and
// the host's online flag, which only streaming sets.
TEST_F(LayoutTest, TheStatusRowFollowsTheConnection) {
    open(KC::AnimationData());
    FBLabel* status = dynamic_cast<FBLabel*>(host.FindControl(layout, "ConnectionStatus"));
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(h.server.listen());
    const std::string a = h.server.address();
    dev->setServerAddr(a.c_str());
    // Set only after open(), which would have connected at once had it been given joints, and the
    // states before the connection are part of this test.
    h.server.description = TwoCharacters();
    // A middle dot in UTF-8 with a space on either side, the separator between the parts of the
    // line.
    const std::string dot = " \xC2\xB7 ";
    KVRNClass::Timecode tc;
    tc.hours = 10;
    tc.minutes = 0;
    tc.seconds = 6;
    tc.frames = 23;

    // The steps share one connection, and each starts from the state the one before it left, so
    // they cannot be reordered or run singly.
    struct Step {
        const char* what;
        std::function<bool()> act;  // true once the state is reached
        std::string line;
        bool online;
    };
    const Step steps[] = {
        {"before a start", [] { return true; }, "stopped", false},
        // The server accepts nothing yet: no header.
        {"attempt under way", [&] { return h.operation(kOpStart); }, "connecting " + a, false},
        {"greeted by a server off line",
         [&] {
             // Set before pumping, so that the server is already off line when it greets the
             // device.
             h.server.setIsOnLine(false);
             return h.pumpUntil([&] { return OutputNode(dev, "dummy") != nullptr; });
         },
         "connected " + a, false},
        // The device asks to stream on the on-line notice; the server has not
        // read the request yet.
        {"server on line",
         [&] {
             h.server.setIsOnLine(true);
             return WaitFor([&] {
                 // Only ioPass runs here, not pumpUntil as in the next step, so the state can be
                 // seen before streaming starts.
                 h.ioPass();
                 return dev->TEST_client()->isOnLine();
             });
         },
         "on line " + a, false},
        {"streaming",
         [&] { return h.pumpUntil([&] { return dev->TEST_client()->isStreaming(); }); },
         "streaming " + a, true},
        {"frames with a gap",
         [&] {
             // Frames 11 and 12 are left out between 10 and 13, hence "lost 2" and a last frame of
             // 13.
             return h.sendFrame(10, {0, 0}, tc) && h.sendFrame(13, {0, 0}, tc);
         },
         "streaming " + a + dot + "R fps" + dot + "lost 2" + dot + "TC 10:00:06:23" + dot +
             "frame 13",
         true},
        {"retrieving",
         [&] {
             // Streaming has to be over before retrieving begins. The rate, loss, timecode and
             // frame stay in the line afterwards, while the online flag drops.
             dev->TEST_client()->endStreaming();
             if (!h.pumpUntil([&] { return !dev->TEST_client()->isStreaming(); })) {
                 return false;
             }
             dev->TEST_client()->beginRetrieving();
             return h.pumpUntil([&] {
                 h.server.setIsRetrieving(true);
                 return dev->TEST_client()->isRetrieving();
             });
         },
         "retrieving " + a + dot + "R fps" + dot + "lost 2" + dot + "TC 10:00:06:23" + dot +
             "frame 13",
         false},
        {"connection lost",
         [&] {
             // The device has not been stopped, so losing the server gives "reconnecting" and
             // keeps the figures of the last stream.
             h.server.dropClients();
             return WaitFor([&] {
                 h.ioPass();
                 return !dev->TEST_client()->_connected;
             });
         },
         "reconnecting " + a + dot + "R fps" + dot + "lost 2" + dot + "TC 10:00:06:23" + dot +
             "frame 13",
         false},
        {"stopped", [&] { return !h.operation(kOpStop); }, "stopped", false},
    };
    for (const Step& s : steps) {
        // An assertion, because after a state that was not reached the later steps would mean
        // nothing.
        ASSERT_TRUE(s.act()) << s.what;
        // The row is polled, so it shows the new state only after an idle pass.
        h.uiIdle();
        EXPECT_EQ(WithoutRate(status->Caption.AsString().str()), s.line) << s.what;
        EXPECT_EQ(static_cast<bool>(dev->Online), s.online) << s.what;
        FBProperty* state = dev->PropertyList.Find("Connection State");
        ASSERT_NE(state, nullptr);
        EXPECT_TRUE(state->IsReadOnly());
        // rfind from position 0 returns 0 only when the line begins with the property's text, as
        // "streaming" begins the longer line with address and figures.
        EXPECT_EQ(s.line.rfind(state->AsString().str(), 0), 0u) << s.what;
    }
}
