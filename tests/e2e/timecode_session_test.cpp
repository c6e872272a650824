// The take's timecode end to end: kvrn-serve stamps video timecode on a 120 Hz
// clip, kvrn-host records it through the plug-in at the device's timecode rate,
// and the keyed "TCHour".."TCFrame" channels, the device's take report and the
// "KVRN" reference time are read back from the host's scene dump.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using kvrntest::kHost;
using kvrntest::kPlugin;
using kvrntest::kSample;
using kvrntest::kServe;

// The key values of CURVE ("value" for a one-value node) of the device's
// output node NAME, in time order. The devices come after the scene's models
// in the dump, whose root models carry channels of the same names.
std::vector<double> DeviceKeys(const std::string& json, const std::string& name,
                               const std::string& curve = "value") {
    std::vector<double> values;
    size_t at = json.find("\"devices\":[");
    at = at == std::string::npos ? at : json.find("{\"name\":\"" + name + "\",\"dataType\"", at);
    at = at == std::string::npos ? at : json.find("\"" + curve + "\":[", at);
    if (at == std::string::npos) {
        return values;
    }
    const size_t end = json.find(']', at);
    for (size_t v = json.find("\"value\":", at + curve.size() + 4); v < end;
         v = json.find("\"value\":", v + 1)) {
        values.push_back(std::atof(json.c_str() + v + 8));
    }
    return values;
}

// The "KVRN" reference time of the dump; -1 without one.
double KvrnReference(const std::string& json) {
    size_t at = json.find("\"name\":\"KVRN\",\"reference\":");
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + 26);
}

struct Label {
    int h, m, s, f;
};

// A label's count since 00:00:00:00 at 30 labels a second, drop-frame or not.
long long Count(const Label& l, bool drop) {
    long long minutes = l.h * 60LL + l.m;
    return (minutes * 60 + l.s) * 30 + l.f - (drop ? 2 * (minutes - minutes / 10) : 0);
}

}  // namespace

TEST(TimecodeSession, TheTakeHoldsVideoTimecodeAtTheDevicesRate) {
    KVRN_SKIP_UNLESS_BUILT(kServe, kHost, kPlugin, kSample);
    struct Case {
        const char* device_rate;  // BRELT_KVRNTC_RATE; null: NTSC_FULL, the default
        std::vector<std::string> serve_args;
        Label first;
        bool drop;
        double rate;  // the rate the "Timecode" channel carries
    } cases[] = {
        // The server's default rate is the device's: nothing to set on either.
        {nullptr, {"--timecode-start", "10:00:00:00"}, {10, 0, 0, 0}, false, 30000.0f / 1001.0f},
        // Drop-frame through a minute's start: 00:00:59;29 is followed by 00:01:00;02.
        {"NTSC_DROP",
         {"--timecode-rate", "29.97df", "--timecode-start", "00:00:58;20"},
         {0, 0, 58, 20},
         true,
         29.97f},
    };
    const int frames = 480;  // 4 s at 120 Hz: 120 labels
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device_rate ? c.device_rate : "default rate");
        kvrntest::TempDir dir("kvrn-timecode-e2e");
        ASSERT_FALSE(dir.path().empty());
        std::vector<std::string> args = {kSample, "--offline", "--frames", std::to_string(frames)};
        args.insert(args.end(), c.serve_args.begin(), c.serve_args.end());
        kvrntest::ServeProcess serve;
        ASSERT_TRUE(serve.start(args));
        const std::string port = std::to_string(serve.port);
        ASSERT_TRUE(serve.process.waitForLineContaining("4 stream frames per label", 5000))
            << serve.process.stderrText();
        std::string error;

        const std::string dump = dir.file("scene.json");
        const std::string script = "set server 127.0.0.1:" + port +
                                   "; start; wait characters 1 10; create 0; record start;"
                                   " wait samples " +
                                   std::to_string(frames) + " 30; record stop; dump-scene " + dump +
                                   "; quit";
        kvrntest::ProcessOptions options;
        options.env = {std::string("BRELT_KVRNTC_RATE=") +
                       (c.device_rate ? c.device_rate : "NTSC_FULL")};
        kvrntest::Process host;
        ASSERT_TRUE(host.start(
            kHost, {"--plugin", kPlugin, "--config-dir", dir.file("config"), "-c", script}, options,
            &error))
            << error;
        // Off line until the host records, so that the take starts at frame 1.
        ASSERT_TRUE(host.waitForStderr("num_nodes_recording=", 20000)) << host.stderrText();
        ASSERT_TRUE(serve.process.writeStdin("online\n"));
        ASSERT_TRUE(host.wait(60000)) << host.stderrText();
        ASSERT_EQ(host.exitCode(), 0) << host.stderrText();
        ASSERT_TRUE(serve.process.writeStdin("quit\n"));
        EXPECT_TRUE(serve.process.wait(5000));

        const std::string json = kvrntest::ReadText(dump);
        const std::vector<double> ids = DeviceKeys(json, "Frame");
        const std::vector<double> h = DeviceKeys(json, "TCHour"), m = DeviceKeys(json, "TCMinute"),
                                  s = DeviceKeys(json, "TCSecond"), f = DeviceKeys(json, "TCFrame");
        ASSERT_EQ(ids.size(), static_cast<size_t>(frames));
        ASSERT_EQ(h.size(), ids.size());
        ASSERT_EQ(m.size(), ids.size());
        ASSERT_EQ(s.size(), ids.size());
        ASSERT_EQ(f.size(), ids.size());
        const long long start = Count(c.first, c.drop);
        bool crossed = false;
        for (size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE("key " + std::to_string(i));
            const Label l = {static_cast<int>(h[i]), static_cast<int>(m[i]), static_cast<int>(s[i]),
                             static_cast<int>(f[i])};
            // Never beyond the rate's last label, never a label drop-frame skips.
            ASSERT_LE(l.f, 29);
            ASSERT_FALSE(c.drop && l.s == 0 && l.f < 2 && l.m % 10 != 0);
            // Four 120 Hz frames per label, from the first frame on.
            ASSERT_EQ(Count(l, c.drop), start + static_cast<long long>(ids[i] - 1) / 4);
            crossed = crossed || (l.m == 1 && l.s == 0 && l.f == 2);
        }
        EXPECT_EQ(ids.front(), 1);
        EXPECT_EQ(h.front(), c.first.h);
        EXPECT_EQ(m.front(), c.first.m);
        EXPECT_EQ(s.front(), c.first.s);
        EXPECT_EQ(f.front(), c.first.f);
        EXPECT_EQ(crossed, c.drop);
        const std::vector<double> rates = DeviceKeys(json, "Timecode", "Rate");
        ASSERT_FALSE(rates.empty());
        EXPECT_EQ(rates.front(), c.rate);
        // The device's take report sees four frames per label and no discontinuity.
        const size_t report = json.find("{\"name\":\"Take Report\"");
        ASSERT_NE(report, std::string::npos);
        const std::string text = json.substr(report, json.find("\"},{", report) - report);
        EXPECT_NE(text.find("\\\"timecode_frames_per_label\\\": 4,"), std::string::npos) << text;
        EXPECT_NE(text.find("\\\"timecode_discontinuities\\\": [],"), std::string::npos) << text;
        EXPECT_NE(text.find("\\\"complete\\\": true,"), std::string::npos) << text;
        // The reference time: the last frame's label as time at the device's rate.
        const Label last = {static_cast<int>(h.back()), static_cast<int>(m.back()),
                            static_cast<int>(s.back()), static_cast<int>(f.back())};
        EXPECT_NEAR(KvrnReference(json), static_cast<double>(Count(last, c.drop)) / c.rate, 1e-6);
    }
}
