/*
 * Exercises reading, writing, kinematics, comparison and the frame table through the functions of
 * the bvh namespace. Two clips serve several tests: a text held here, small enough to check by
 * hand, and a sample file under the source folder. The small text is also the template for bad
 * input: a test replaces one piece of it and expects the error to name the right line. Writing is
 * checked by reading the result back, so those tests depend on the reader too. Files that a test
 * creates go into a temporary folder.
 */
#include "bvh/bvh.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace bvh {
namespace {

const std::string kSample = std::string(KVRN_SOURCE_DIR) + "/data/131_01.bvh";

// Two joints and an End Site: the root moves and turns, the child turns.
const char* const kSmall =
    "HIERARCHY\n"
    "ROOT Hips\n"
    "{\n"
    "\tOFFSET 0 0 0\n"
    "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
    "\tJOINT Chest\n"
    "\t{\n"
    "\t\tOFFSET 0 10 0\n"
    "\t\tCHANNELS 3 Xrotation Yrotation Zrotation\n"
    "\t\tEnd Site\n"
    "\t\t{\n"
    "\t\t\tOFFSET 0 5 0\n"
    "\t\t}\n"
    "\t}\n"
    "}\n"
    "MOTION\n"
    "Frames: 2\n"
    "Frame Time: 0.04\n"
    "0 0 0 0 0 0 0 0 0\n"
    "1 2 3 90 0 0 0 0 -90\n";

// Returns the clip even when reading fails, because a fatal ASSERT cannot be used in a function
// that returns a value. The failure is recorded and the calling test goes on with whatever was
// read.
Clip MustRead(const std::string& text) {
    Clip clip;
    std::string error;
    EXPECT_TRUE(ReadString(text, &clip, &error)) << error;
    return clip;
}

void ExpectNear(const Vec3& a, const Vec3& b, double tol = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(BvhRead, SampleClipStructure) {
    Clip clip;
    std::string error;
    ASSERT_TRUE(ReadFile(kSample, &clip, &error)) << error;
    EXPECT_EQ(clip.joints.size(), 38u);  // 31 joints and 7 End Sites
    EXPECT_EQ(clip.channelCount(), 96);
    EXPECT_EQ(clip.frameCount(), 994u);
    EXPECT_DOUBLE_EQ(clip.frameTime, 0.0083333);
    EXPECT_EQ(clip.joints[0].name, "Hips");
    EXPECT_EQ(clip.joints[0].parent, -1);
    EXPECT_EQ(RotationAxes(clip.joints[0]), "ZYX");
    int toe = clip.findJoint("LeftToe");
    ASSERT_GE(toe, 0);
    // The reader appends a joint when it opens, so an End Site that is its parent's first child
    // directly follows it in the list.
    const Joint& end = clip.joints[static_cast<std::size_t>(toe) + 1];
    EXPECT_TRUE(end.endSite);
    EXPECT_EQ(end.name, "LeftToe_End");
    EXPECT_EQ(end.parent, toe);
    EXPECT_TRUE(end.channels.empty());
    EXPECT_DOUBLE_EQ(end.offset.z, 1.13491);
    EXPECT_DOUBLE_EQ(clip.frames[0][0], 5.23);
    EXPECT_GT(Height(clip), 10.0);
    EXPECT_LT(Height(clip), 40.0);
}

TEST(BvhWrite, SampleRoundTripsEveryValue) {
    Clip a;
    std::string error;
    ASSERT_TRUE(ReadFile(kSample, &a, &error)) << error;
    ASSERT_EQ(Validate(a), "");
    Clip b = MustRead(WriteString(a));
    ASSERT_EQ(b.joints.size(), a.joints.size());
    for (std::size_t i = 0; i < a.joints.size(); ++i) {
        const Joint& x = a.joints[i];
        const Joint& y = b.joints[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.parent, y.parent);
        EXPECT_EQ(x.endSite, y.endSite);
        EXPECT_EQ(x.channels, y.channels);
        EXPECT_EQ(x.firstChannel, y.firstChannel);
        // The sample prints at most 5 decimals, so six reproduce the same doubles.
        EXPECT_EQ(x.offset.x, y.offset.x);
        EXPECT_EQ(x.offset.y, y.offset.y);
        EXPECT_EQ(x.offset.z, y.offset.z);
    }
    EXPECT_EQ(a.frameTime, b.frameTime);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    int mismatches = 0;
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
        // Counts the frames that differ, so a broken round trip gives one failure here instead of
        // up to 994.
        mismatches += a.frames[f] != b.frames[f];
    }
    EXPECT_EQ(mismatches, 0);
    // Writing is stable: a second round gives the same text.
    EXPECT_EQ(WriteString(a), WriteString(b));
}

TEST(BvhWrite, FileRoundTripAndSeveralRoots) {
    std::string two = std::string(kSmall);
    // A second root after the first.
    std::string second =
        "ROOT Prop\n{\n OFFSET 1 2 3\n CHANNELS 3 Yrotation Xrotation Zrotation\n}\n";
    // With this root added the text declares 6 + 3 + 3 = 12 channels. The old frames of 9 values
    // no longer fit, so everything from MOTION on is then replaced with one frame of 12.
    two.insert(two.find("MOTION"), second);
    std::string frames = "MOTION\nFrames: 1\nFrame Time: 0.5\n1 2 3 4 5 6 7 8 9 10 11 12\n";
    two = two.substr(0, two.find("MOTION")) + frames;
    Clip clip = MustRead(two);
    ASSERT_EQ(clip.joints.size(), 4u);
    // Joints 0 to 2 are Hips, Chest and its End Site. The second root is joint 3, again without a
    // parent, and its channels start after the 6 + 3 of the first tree.
    EXPECT_EQ(clip.joints[3].parent, -1);
    EXPECT_EQ(clip.joints[3].firstChannel, 9);
    kvrntest::TempDir dir("kvrn-bvh-test");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.file("roundtrip.bvh");
    std::string error;
    ASSERT_TRUE(WriteFile(path, clip, &error)) << error;
    Clip back;
    ASSERT_TRUE(ReadFile(path, &back, &error)) << error;
    EXPECT_EQ(WriteString(back), WriteString(clip));

    EXPECT_FALSE(WriteFile("/nonexistent-dir/x.bvh", clip, &error));
    EXPECT_NE(error.find("/nonexistent-dir/x.bvh"), std::string::npos);
    // Frames one value short of the channels.
    const std::vector<double> shortFrame(static_cast<std::size_t>(clip.channelCount()) - 1);
    // The table must be emptied first: a row of 11 values in a table of width 12 throws, while a
    // cleared table takes a new width.
    clip.frames.clear();
    clip.frames.push_back(shortFrame);
    EXPECT_FALSE(WriteFile(path, clip, &error));
    // This message counts frames from 0, whereas the reader's messages count from 1.
    EXPECT_NE(error.find("frame 0"), std::string::npos) << error;
}

TEST(BvhRead, LineEndingsAndLayout) {
    std::string crlf, cr;
    for (const char* p = kSmall; *p; ++p) {
        crlf += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
        cr += *p == '\n' ? '\r' : *p;
    }
    std::string expected = WriteString(MustRead(kSmall));
    EXPECT_EQ(WriteString(MustRead(crlf)), expected);
    EXPECT_EQ(WriteString(MustRead(cr)), expected);
    // Errors count CRLF lines once.
    std::string bad = crlf;
    bad.replace(bad.find("OFFSET 0 10 0"), 13, "OFFSET 0 x 0");
    Clip clip;
    std::string error;
    EXPECT_FALSE(ReadString(bad, &clip, &error, "c.bvh"));
    EXPECT_EQ(error.rfind("c.bvh:8: ", 0), 0u) << error;
}

// One edit of the small text and the error it must cause. A null find replaces the whole text
// instead of a piece of it.
struct BadCase {
    const char* what;
    const char* find;     // text in kSmall to replace
    const char* replace;  // with this
    int line;             // expected line in the message
    const char* message;  // expected part of the message
};

TEST(BvhRead, ErrorsNameTheLine) {
    const BadCase cases[] = {
        {"empty", nullptr, "", 1, "expected \"HIERARCHY\""},
        {"no root", "ROOT Hips", "JOINT Hips", 2, "expected \"ROOT\""},
        {"no name", "ROOT Hips", "ROOT", 2, "joint name"},
        {"control in name", "JOINT Chest", "JOINT Ch\x01est", 6, "control character"},
        {"bad offset", "OFFSET 0 10 0", "OFFSET 0 10", 9, "OFFSET z"},
        {"nan offset", "OFFSET 0 10 0", "OFFSET 0 nan 0", 8, "OFFSET y"},
        {"bad channel", "Xrotation Yrotation Zrotation", "Xrotation Yrotation Wrotation", 9,
         "channel name"},
        {"duplicate channel", "Xrotation Yrotation Zrotation", "Xrotation Yrotation Xrotation", 9,
         "duplicate channel Xrotation"},
        {"too many channels", "CHANNELS 3", "CHANNELS 7", 9, "at most 6"},
        {"negative channels", "CHANNELS 3", "CHANNELS -3", 9, "number of channels"},
        {"channels in end site", "OFFSET 0 5 0", "OFFSET 0 5 0 CHANNELS 1 Xrotation", 12,
         "close the End Site"},
        {"unclosed", "\t}\n}\nMOTION", "\t}\nMOTION", 15, "expected \"JOINT\""},
        {"no motion", "MOTION", "MOTIONS", 16, "\"MOTION\""},
        {"frames word", "Frames: 2", "Frame: 2", 17, "\"Frames:\""},
        {"frames count", "Frames: 2", "Frames: two", 17, "number of frames"},
        {"zero frame time", "Frame Time: 0.04", "Frame Time: 0", 18, "greater than 0"},
        {"short frame", "1 2 3 90 0 0 0 0 -90", "1 2 3 90 0 0 0 0", 20, "has 8 values"},
        {"long frame", "1 2 3 90 0 0 0 0 -90", "1 2 3 90 0 0 0 0 -90 7", 20, "more than 9"},
        {"bad value", "1 2 3 90 0 0 0 0 -90", "1 2 3 90 0 zero 0 0 -90", 20, "number in frame 2"},
        {"infinite value", "1 2 3 90 0 0 0 0 -90", "1 2 3 90 0 1e999 0 0 -90", 20, "number"},
        {"missing frames", "Frames: 2", "Frames: 3", 21, "ends after 2 frames"},
        {"extra frames", "Frames: 2", "Frames: 1", 20, "more data"},
        {"frame on time line", "0.04\n0 0", "0.04 0 0", 18, "new line"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = kSmall;
        if (c.find) {
            // Takes the first match, so find must hit the intended line first. "Xrotation
            // Yrotation Zrotation" matches the Chest line, since the root lists its rotations in
            // another order. The assertion catches a find that no longer occurs after a change to
            // the small text.
            std::size_t at = text.find(c.find);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, std::string(c.find).size(), c.replace);
        } else {
            text = c.replace;
        }
        Clip clip;
        std::string error;
        EXPECT_FALSE(ReadString(text, &clip, &error, "t.bvh"));
        std::string prefix = "t.bvh:" + std::to_string(c.line) + ": ";
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with the prefix.
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    Clip clip;
    std::string error;
    EXPECT_FALSE(ReadFile("/nonexistent/none.bvh", &clip, &error));
    EXPECT_EQ(error, "/nonexistent/none.bvh: cannot open the file");
    EXPECT_FALSE(ReadFile(KVRN_SOURCE_DIR "/data", &clip, &error));
    EXPECT_EQ(error, KVRN_SOURCE_DIR "/data: is a folder, not a BVH file");
}

TEST(BvhRead, EveryTruncationFailsCleanlyOrParses) {
    const std::string text = kSmall;
    for (std::size_t n = 0; n < text.size(); ++n) {
        Clip clip;
        std::string error;
        // Either result is allowed, because some prefixes are complete clips: without the last
        // line end the text is whole, and one character less turns -90 into -9, still a valid
        // ninth value. A prefix that fails must still give a message with the source name.
        if (!ReadString(text.substr(0, n), &clip, &error, "t.bvh")) {
            EXPECT_EQ(error.rfind("t.bvh:", 0), 0u) << n << ": " << error;
        }
    }
    // Deep nesting has no recursion to exhaust.
    std::string deep = "HIERARCHY\nROOT a\n{\nOFFSET 0 0 0\n";
    // Opens 100000 joints inside the root and closes none, so the stack of open joints grows to
    // 100001 and the parser then fails at the end of the text.
    for (int i = 0; i < 100000; ++i) {
        deep += "JOINT j\n{\nOFFSET 0 0 0\n";
    }
    Clip clip;
    std::string error;
    EXPECT_FALSE(ReadString(deep, &clip, &error));
    // A huge frame count with no data is an error, not an allocation.
    std::string huge = kSmall;
    // The number is the largest a 64-bit unsigned integer holds, so it passes ParseCount. The 40
    // characters left after the frame time limit the reservation to 40 / (2 * 9) + 1 = 3 frames,
    // and the third frame finds no text.
    huge.replace(huge.find("Frames: 2"), 9, "Frames: 18446744073709551615");
    EXPECT_FALSE(ReadString(huge, &clip, &error));
    EXPECT_NE(error.find("ends after 2 frames"), std::string::npos) << error;
}

TEST(BvhKinematics, LocalTransformOrderAndWorldPositions) {
    Clip clip = MustRead(kSmall);
    ASSERT_EQ(clip.joints.size(), 3u);
    // Rest frame: straight up.
    std::vector<Vec3> p0 = WorldPositions(clip, 0);
    ExpectNear(p0[1], {0, 10, 0});
    ExpectNear(p0[2], {0, 15, 0});
    EXPECT_DOUBLE_EQ(Height(clip), 15.0);
    // Frame 2: root at (1,2,3) turned +90 about Z, so its +Y points to -X; the
    // chest turns -90 about Z back, so the end site continues along -X.
    std::vector<Vec3> p1 = WorldPositions(clip, 1);
    // The frame "1 2 3 90 0 0 0 0 -90" puts the root at (1, 2, 3) with Zrotation 90, and gives the
    // chest Zrotation -90. Turning the chest offset (0, 10, 0) by +90 about Z gives (-10, 0, 0),
    // and adding the root position gives (-9, 2, 3).
    ExpectNear(p1[0], {1, 2, 3});
    ExpectNear(p1[1], {-9, 2, 3});
    // The two turns cancel, so the end site's offset is added unturned: (-9, 2, 3) + (0, 5, 0) =
    // (-9, 7, 3).
    ExpectNear(p1[2], {-9, 7, 3});
    std::vector<Transform> w = WorldTransforms(clip, 1);
    ExpectNear(w[2].rotation * Vec3{1, 0, 0}, {1, 0, 0});
    // The same frame's values from outside the clip give the same positions.
    std::vector<Vec3> live = WorldPositionsFor(clip, clip.frames[1]);
    ASSERT_EQ(live.size(), p1.size());
    for (size_t i = 0; i < live.size(); ++i) {
        ExpectNear(live[i], p1[i]);
    }
}

TEST(BvhKinematics, RotationChannelsMultiplyLeftToRight) {
    Joint j;
    j.channels = {Channel::Yrotation, Channel::Xposition, Channel::Xrotation, Channel::Zrotation};
    // One value for each channel, in channel order. The 5 belongs to Xposition and must not enter
    // the rotation, so the expected product uses 30, -40 and 70.
    const double v[] = {30, 5, -40, 70};
    Mat3 expected = AxisRotation(1, 30) * AxisRotation(0, -40) * AxisRotation(2, 70);
    Mat3 got = ChannelRotation(j, v);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(got.m[r][c], expected.m[r][c], 1e-12);
        }
    }
    EXPECT_EQ(RotationAxes(j), "YXZ");
    // Right-handed: +90 about X takes +Y to +Z, about Y takes +Z to +X, about Z +X to +Y.
    ExpectNear(AxisRotation(0, 90) * Vec3{0, 1, 0}, {0, 0, 1});
    ExpectNear(AxisRotation(1, 90) * Vec3{0, 0, 1}, {1, 0, 0});
    ExpectNear(AxisRotation(2, 90) * Vec3{1, 0, 0}, {0, 1, 0});
}

TEST(BvhCompare, PrefixScaleAndLargestError) {
    Clip source;
    std::string error;
    ASSERT_TRUE(ReadFile(kSample, &source, &error)) << error;
    source.frames.resize(20);
    Clip candidate = source;
    for (Joint& j : candidate.joints) {
        j.name = "MT1_" + j.name;
        // With offsets and root positions both doubled and the rotations unchanged, the whole
        // motion is the source at twice the size. The options below name the prefix and the factor
        // 2, so the comparison should find no difference beyond rounding.
        j.offset = {j.offset.x * 2, j.offset.y * 2, j.offset.z * 2};
    }
    for (auto& f : candidate.frames) {
        for (int i = 0; i < 3; ++i) {
            f[static_cast<std::size_t>(i)] *= 2;  // root position channels
        }
    }
    Comparison same = CompareWorldPositions(source, candidate, {"MT1_", 2.0});
    EXPECT_EQ(same.matchedJoints, source.joints.size());
    EXPECT_TRUE(same.unmatched.empty());
    EXPECT_EQ(same.comparedFrames, 20u);
    EXPECT_LT(same.maxError, 1e-9 * Height(source));

    // Bend the left knee in frame 7 and drop the last frame and one joint.
    int knee = candidate.findJoint("MT1_LeftKnee");
    // A frame holds the channels of all joints in a row, so the knee's values are found through
    // its firstChannel. Only frame 7 changes, which is why maxFrame, counted from 0, must be 7.
    candidate.frames[7][static_cast<std::size_t>(candidate.joints[knee].firstChannel)] += 10;
    candidate.frames.pop_back();
    candidate.joints.back().name = "Other";
    Comparison diff = CompareWorldPositions(source, candidate, {"MT1_", 2.0});
    EXPECT_EQ(diff.sourceFrames, 20u);
    EXPECT_EQ(diff.candidateFrames, 19u);
    EXPECT_EQ(diff.comparedFrames, 19u);
    EXPECT_EQ(diff.matchedJoints, source.joints.size() - 1);
    ASSERT_EQ(diff.unmatched.size(), 1u);
    EXPECT_EQ(diff.maxFrame, 7u);
    EXPECT_GT(diff.maxError, 0.1);
    EXPECT_GT(diff.rmsError, 0.0);
    EXPECT_LT(diff.rmsError, diff.maxError);
    // The toe end moves most: it is furthest from the knee.
    EXPECT_EQ(diff.maxJoint, "LeftToe_End");

    // Without the prefix option no name can match: the candidate's joints are called "MT1_..." or
    // "Other". With nothing compared the error is 0, so maxError says nothing unless matchedJoints
    // is above 0.
    Comparison none = CompareWorldPositions(source, candidate);
    EXPECT_EQ(none.matchedJoints, 0u);
    EXPECT_EQ(none.maxError, 0.0);
}

// The frames of a clip live in one table of a fixed width; frames are views
// into it that read and write its values.
TEST(BvhFrames, OneTableOfOneWidth) {
    FrameTable t;
    t.push_back(std::vector<double>{1, 2, 3});
    t.push_back(std::vector<double>{4, 5, 6});
    EXPECT_EQ(t.width(), 3u);
    EXPECT_THROW(t.push_back(std::vector<double>{7, 8}), std::invalid_argument);
    // The refused row must leave the table as it was, still with two rows.
    EXPECT_EQ(t.size(), 2u);
    for (auto& f : t) {
        f[0] *= 10;
    }
    EXPECT_EQ(std::vector<double>(t[1]), (std::vector<double>{40, 5, 6}));
    EXPECT_TRUE(t[0] != t[1]);
    t.resize(3);
    EXPECT_EQ(std::vector<double>(t.back()), (std::vector<double>{0, 0, 0}));
    t.pop_back();
    EXPECT_EQ(t.size(), 2u);
    EXPECT_THROW(t.at(2), std::out_of_range);
    t.clear();
    t.push_back(std::vector<double>{1});
    EXPECT_EQ(t.width(), 1u) << "a cleared table takes a new width";
}

TEST(BvhRead, AFileOver1GiBIsRefusedUnread) {
    kvrntest::TempDir dir("kvrn-bvh-test");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("huge.bvh");
    {
        // The inner block closes the stream, so its text is written out before truncate() sets the
        // size.
        std::ofstream out(path);
        out << "HIERARCHY\n";
    }
    // Sparse: it takes no disk and would take a GiB of memory if read.
    ASSERT_EQ(truncate(path.c_str(), (1LL << 30) + 1), 0);
    Clip clip;
    std::string error;
    // The size is 2^30 + 1 bytes, one over the limit, and ReadFile refuses it from the size alone,
    // before it opens the file.
    EXPECT_FALSE(ReadFile(path, &clip, &error));
    EXPECT_EQ(error, path + ": file too large (over 1 GiB)");
}

// Under a memory limit, a clip too large for it is an error like a malformed
// one, not the end of the process.
TEST(BvhRead, RunningOutOfMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space a memory limit would refuse";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "sanitizers reserve address space a memory limit would refuse";
#endif
#endif
    // 2 MiB of text with 8 channels of "0" per frame: 64 MiB of frames.
    kvrntest::TempDir dir("kvrn-bvh-test");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("zeros.bvh");
    {
        std::ofstream out(path);
        out << "HIERARCHY\nROOT A\n{\nOFFSET 0 0 0\nCHANNELS 6 Xposition Yposition Zposition "
               "Zrotation Xrotation Yrotation\nJOINT B\n{\nOFFSET 0 1 0\nCHANNELS 2 Zrotation "
               "Xrotation\nEnd Site\n{\nOFFSET 0 1 0\n}\n}\n}\nMOTION\nFrames: 1048576\n"
               "Frame Time: 0.01\n";
        // A line is 16 bytes, so 1048576 of them are 16 MiB of text, while 8 doubles of 8 bytes
        // for each frame make 64 MiB. The 40 MiB allowed below lies between the two. The text is
        // long enough to justify the full frame count, so the reader's reservation already asks
        // for the 64 MiB.
        for (int f = 0; f < 1048576; ++f) {
            out << "0 0 0 0 0 0 0 0\n";
        }
    }
    // EXPECT_EXIT runs the block in a child process, so the lowered limit does not affect the
    // other tests. The child exits with 0 only if reading fails with the memory message, and it
    // prints the error because the last argument is matched against its stderr.
    EXPECT_EXIT(
        {
            // What the process has now and 40 MiB more: the text fits, its frames do not.
            long pages = 0;
            std::ifstream statm("/proc/self/statm");
            statm >> pages;
            rlimit limit;
            limit.rlim_cur = limit.rlim_max =
                static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                (40u << 20);
            setrlimit(RLIMIT_AS, &limit);
            Clip clip;
            std::string error;
            bool ok = ReadFile(path, &clip, &error);
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(!ok && error.find("not enough memory") != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "not enough memory");
}

}  // namespace
}  // namespace bvh
