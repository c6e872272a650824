// The timecode rate: read once per process from BRELT_KVRNTC_RATE, written to
// standard output, shared safely by concurrent callers. Each case runs in a
// child process of this test binary, since the rate belongs to the process.
#include <fbsdk/host.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "device/device_test_harness.h"
#include "testing/programs.h"

using namespace HostSDK;

using namespace devtest;

namespace {

// Checks that the timecode rate is settled per process by starting this test binary again for each
// setting. The TimecodeRate cases call RunChild, which starts one TimecodeRateChild case with the
// rate variable set or removed and returns the chosen lines of its output; the parent then
// compares those lines as text. IsChild tells the two roles apart: child cases skip in a normal
// run, and parent cases skip inside a child, so a child never starts children of its own. The
// RootTimecode case starts no child and checks how the device's Timecode output is connected to a
// bound root model.
bool IsChild() {
    return std::getenv("KVRN_TC_CHILD") != nullptr;
}

// Runs this binary with one child test and the rate variable (null: unset);
// returns the "Timecode rate set to" lines of its standard output.
std::vector<std::string> RunChild(const char* test, const char* rate) {
    // The marker is what lets the child case run: without it the case would skip itself and print
    // no rate lines.
    kvrntest::ProcessOptions options;
    options.env = {"KVRN_TC_CHILD=1"};
    if (rate != nullptr) {
        options.env.push_back(std::string("BRELT_KVRNTC_RATE=") + rate);
    } else {
        // Removed explicitly, so that a value in the environment of whoever runs the tests cannot
        // reach the unset case.
        options.unset = {"BRELT_KVRNTC_RATE"};
    }
    // The path through /proc finds the running binary whatever the working directory or the name
    // it was started by.
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string filter = std::string("--gtest_filter=TimecodeRateChild.") + test;
    kvrntest::ProgramRun run = kvrntest::RunToEnd(self, {filter}, options);
    EXPECT_EQ(run.exitCode, 0) << filter << "\n" << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    std::string line;
    while (std::getline(out, line)) {
        // getline strips the newline; putting it back lets the expected strings be written just as
        // the child prints them.
        line += "\n";
        // The PASSED line of the test framework is kept as well, so a child that prints one rate
        // message and one value gives three lines. Callers must count it in their size checks.
        if (line.find("Timecode rate set to") != std::string::npos || line.find("rate=") == 0 ||
            line.find("reference=") == 0 || line.find("[  PASSED  ]") == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace

// Two evaluations of a device in the real plug-in.
TEST(TimecodeRateChild, Evaluations) {
    if (!IsChild()) {
        GTEST_SKIP() << "runs as a child of TimecodeRate tests";
    }
    DeviceHarness h;
    KVRNDevice* d = h.create();
    ASSERT_NE(d, nullptr);
    h.evaluate();
    h.evaluate();
    double v[3];
    ASSERT_TRUE(OutputNode(d, "Timecode")->ReadLastData(v));
    // The Timecode output holds three doubles, and the third is the rate. Four decimals are
    // printed here against three in the device's own message, so 60000/1001 appears as 59.9401
    // here and as 59.940 there.
    std::printf("rate=%.4f\n", v[2]);
}

// The "KVRN" reference time of frames stamped 00:10:00;00 and 01:00:00;00.
TEST(TimecodeRateChild, ReferenceTimes) {
    if (!IsChild()) {
        GTEST_SKIP() << "runs as a child of TimecodeRate tests";
    }
    DeviceHarness h;
    KVRNClass::AnimationData d;
    d.channel_count = 1;
    d.joints.push_back(Joint("Hips", "", {Channel(2, KVRNClass::XAxis, 0)}));
    h.server.description = d;
    KVRNDevice* dev = h.create();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(h.connect());
    // Read in pairs by index: the first frame is stamped 0 h 10 min, the second 1 h 0 min.
    const int hours[] = {0, 1}, minutes[] = {10, 0};
    for (int i = 0; i < 2; ++i) {
        KVRNClass::Timecode tc;
        tc.hours = static_cast<uint8_t>(hours[i]);
        tc.minutes = static_cast<uint8_t>(minutes[i]);
        tc.seconds = 0;
        tc.frames = 0;
        // The channel value is irrelevant; only the stamp matters. The evaluation must follow the
        // frame, because the reference time is read back straight after it.
        ASSERT_TRUE(h.sendFrame(i + 1, {0}, tc));
        h.evaluate();
        FBReferenceTime times;
        FBTime reference, system;
        // A separate FBReferenceTime object reads the entry the device registered, found by the
        // index the device keeps.
        ASSERT_TRUE(times.GetTime(dev->TEST_state().reference_time_index, &reference, &system));
        std::printf("reference=%.4f frames=%lld\n", reference.GetSecondDouble(),
                    reference.GetFrame(KVRNDevice::TCRate()));
    }
}

// Many threads asking at once.
TEST(TimecodeRateChild, Concurrent) {
    if (!IsChild()) {
        GTEST_SKIP() << "runs as a child of TimecodeRate tests";
    }
    // Each thread writes only its own element and the vector is never resized while they run, so
    // the slots need no lock. The start value -1 would show up if a thread never stored a rate.
    std::vector<double> rates(8, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rates.size(); ++i) {
        threads.emplace_back([&rates, i] {
            for (int k = 0; k < 100; ++k) {
                rates[i] = KVRNDevice::TCRate();
            }
        });
    }
    // All threads must be joined before the rates are read below.
    for (std::thread& t : threads) {
        t.join();
    }
    for (double r : rates) {
        EXPECT_EQ(r, rates[0]);
    }
    std::printf("rate=%.4f\n", rates[0]);
}

// Covers the default and three names. "PAL_25 and more" shows that text after a known name still
// selects that rate, while the message repeats the whole value.
TEST(TimecodeRate, NamesSelectTheHostRates) {
    if (IsChild()) {
        GTEST_SKIP();
    }
    struct Case {
        const char* value;  // null: not set
        std::string line;
        std::string rate;
    } cases[] = {
        {nullptr, "Timecode rate set to 29.970 (NTSC_FULL)\n", "rate=29.9700\n"},
        {"FILM_24", "Timecode rate set to 24.000 (FILM_24)\n", "rate=24.0000\n"},
        {"PAL_25 and more", "Timecode rate set to 25.000 (PAL_25 and more)\n", "rate=25.0000\n"},
        {"FRAMES_5994", "Timecode rate set to 59.940 (FRAMES_5994)\n", "rate=59.9401\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = RunChild("Evaluations", c.value);
        // One message although the child evaluates twice, then the printed rate and the PASSED
        // line.
        ASSERT_EQ(lines.size(), 3u) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[1], c.rate);
    }
}

// Drop-frame counting skips two frame numbers every minute except each tenth. Ten minutes give
// 18000 - 2 * 9 = 17982 frames, and an hour gives 108000 - 2 * 54 = 107892. NTSC_FULL skips none,
// so its 18000 frames at 30000/1001 per second last 600.6 seconds.
TEST(TimecodeRate, NtscDropCountsTheReferenceTimeDropFrame) {
    if (IsChild()) {
        GTEST_SKIP();
    }
    struct Case {
        const char* value;
        std::string ten_minutes, one_hour;
    } cases[] = {
        {"NTSC_DROP", "reference=600.0000 frames=17982\n", "reference=3600.0001 frames=107892\n"},
        {"NTSC_FULL", "reference=600.6000 frames=18000\n", "reference=3603.6000 frames=108000\n"},
        {"FRAMES_30", "reference=600.0000 frames=18000\n", "reference=3600.0000 frames=108000\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        // The rate message and the PASSED line are left out, leaving one line per stamped frame.
        for (const std::string& line : RunChild("ReferenceTimes", c.value)) {
            if (line.find("reference=") == 0) {
                lines.push_back(line);
            }
        }
        ASSERT_EQ(lines.size(), 2u) << c.value;
        EXPECT_EQ(lines[0], c.ten_minutes) << c.value;
        EXPECT_EQ(lines[1], c.one_hour) << c.value;
    }
}

TEST(TimecodeRate, AnUnknownNameIsReadAgainAtEveryCall) {
    if (IsChild()) {
        GTEST_SKIP();
    }
    // Each evaluation asks twice: for the timecode value and the reference time.
    std::vector<std::string> lines = RunChild("Evaluations", "FILM_2");
    // Two evaluations asking twice give four messages, followed by the printed rate and the PASSED
    // line.
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i], "Timecode rate set to  0.000 (FILM_2)\n") << i;
    }
    EXPECT_EQ(lines[4], "rate=0.0000\n");
}

// Eight threads make 800 calls in all, yet the child may print the rate message just once. A
// second message would make the count four.
TEST(TimecodeRate, ConcurrentCallersSeeOneRateDeterminedOnce) {
    if (IsChild()) {
        GTEST_SKIP();
    }
    std::vector<std::string> lines = RunChild("Concurrent", "MPAL_30");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Timecode rate set to 29.970 (MPAL_30)\n");
    EXPECT_EQ(lines[1], "rate=29.9700\n");
}

namespace {

// Whether node has src among its sources.
bool HasSrc(FBAnimationNode* node, FBPlug* src) {
    // A null node counts as having no sources, and the search stops after 100 entries.
    for (int i = 0; node != nullptr && i < node->GetSrcCount() && i < 100; ++i) {
        if (node->GetSrc(i) == src) {
            return true;
        }
    }
    return false;
}

// Binds character 0 to m the way the layout does, inside its lock bracket.
void Attach(KVRNDevice* dev, FBModel* m) {
    // attachCharModel receives only the character index, so the model has to be selected before
    // the call.
    FBHostSelectModel(m);
    dev->uiLock("test", false);
    dev->attachCharModel(0);
    dev->uiUnlock();
}

// Null when the model has no "master" property, and also when the property found is not an
// animatable one.
FBPropertyAnimatable* Master(FBModel* m) {
    return dynamic_cast<FBPropertyAnimatable*>(m->PropertyList.Find("master"));
}

}  // namespace

TEST(RootTimecode, TheDevicesTimecodeDrivesTheBoundRootsMasterProperty) {
    if (IsChild()) {
        GTEST_SKIP();
    }
    DeviceHarness h;
    KVRNClass::AnimationData d;
    d.channel_count = 1;
    d.joints.push_back(Joint("MT1_Hips", "", {Channel(2, KVRNClass::XAxis, 0)}));
    d.joints.push_back(Joint("MT1_Spine", "MT1_Hips"));
    h.server.description = d;
    KVRNDevice* dev = h.create();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(h.connect());

    // The kinds go from no property at all to one already animated. Only an animatable property is
    // expected to be connected, and binding must switch its animation on if it was off.
    enum Kind { kNoProperty, kNotAnimatable, kNotAnimated, kAnimated };
    struct Case {
        Kind kind;
        bool connected;
    } cases[] = {
        {kNoProperty, false}, {kNotAnimatable, false}, {kNotAnimated, true}, {kAnimated, true}};
    for (const Case& c : cases) {
        FBModel* hips = new FBModelRoot(("Char" + std::to_string(c.kind) + ":Hips").c_str());
        if (c.kind != kNoProperty) {
            hips->PropertyCreate("master", kFBPT_TimeCode, "TimeCode", c.kind != kNotAnimatable,
                                 true, nullptr);
        }
        if (c.kind == kAnimated) {
            ASSERT_NE(Master(hips), nullptr);
            Master(hips)->SetAnimated(true, false);
        }
        Attach(dev, hips);
        ASSERT_EQ(dev->TEST_jointInfos()[0].model, hips);
        FBPropertyAnimatable* master = Master(hips);
        if (!c.connected) {
            // Neither case may leave a connection behind, nor turn on animation for a property
            // that was not created animatable.
            EXPECT_TRUE(master == nullptr || !master->IsAnimated()) << c.kind;
            EXPECT_EQ(OutputNode(dev, "Timecode")->GetDstCount(), 0) << c.kind;
            continue;
        }
        ASSERT_NE(master, nullptr);
        EXPECT_TRUE(master->IsAnimated()) << c.kind;
        EXPECT_TRUE(HasSrc(master->GetAnimationNode(), OutputNode(dev, "Timecode"))) << c.kind;
        EXPECT_EQ(OutputNode(dev, "Timecode")->GetDstCount(), 1) << c.kind;

        // The connection follows the binding: unbinding removes it, binding again
        // restores it, and a binding elsewhere leaves this model without it.
        dev->uiLock("test", false);
        dev->detachCharModel(0);
        dev->uiUnlock();
        EXPECT_FALSE(HasSrc(master->GetAnimationNode(), OutputNode(dev, "Timecode"))) << c.kind;
        // Unbinding takes away the source but leaves the property animated.
        EXPECT_TRUE(master->IsAnimated());
        Attach(dev, hips);
        EXPECT_TRUE(HasSrc(master->GetAnimationNode(), OutputNode(dev, "Timecode"))) << c.kind;
        FBModel* other = new FBModelRoot(("Other" + std::to_string(c.kind) + ":Hips").c_str());
        Attach(dev, other);
        EXPECT_FALSE(HasSrc(master->GetAnimationNode(), OutputNode(dev, "Timecode"))) << c.kind;
        // With the other model bound, the output has no destination left, so the next case starts
        // its count from zero.
        EXPECT_EQ(OutputNode(dev, "Timecode")->GetDstCount(), 0) << c.kind;
    }
}
