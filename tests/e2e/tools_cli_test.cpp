// The tools' command lines, run as a person runs them: one option convention (--opt value,
// --opt=value, --, combined short options), --version, per-command help, one line and exit
// status 2 for a bad option, and what kvrn-bvh prints for people.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bvh/bvh.h"
#include "tests/e2e/e2e_paths.h"
#include "tests/e2e/process.h"

namespace {

using kvrntest::kSample;

const std::string kBvhTool = std::string(KVRN_BIN_DIR) + "/kvrn-bvh";

struct ToolRun {
    int code = -1000;
    std::string out, err;
};

ToolRun RunTool(const std::string& exe, const std::vector<std::string>& args) {
    ToolRun r;
    kvrntest::Process p;
    std::string error;
    if (!p.start(exe, args, {}, &error)) {
        ADD_FAILURE() << error;
        return r;
    }
    p.closeStdin();
    EXPECT_TRUE(p.wait(20000)) << exe << " did not end";
    std::string line;
    while (p.readLine(&line, 1000)) {
        r.out += line + "\n";
    }
    r.err = p.stderrText();
    r.code = p.exitCode();
    return r;
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/kvrn-e2e-tools-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d != nullptr ? d : "";
    }
    ~TempDir() {
        for (const std::string& f : files) {
            std::remove(f.c_str());
        }
        rmdir(path.c_str());
    }
    std::string file(const std::string& name) {
        files.push_back(path + "/" + name);
        return files.back();
    }
    std::string path;
    std::vector<std::string> files;
};

struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // in standard output ("" for none expected)
    const char* err;  // in standard error
};

void Check(const std::string& exe, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) {
            shown += " " + a;
        }
        SCOPED_TRACE(exe + shown);
        ToolRun r = RunTool(exe, c.args);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.code == 2) {
            // One line that names the problem, nothing on standard output.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(BvhCommandLine, OneConventionVersionAndPerCommandHelp) {
    Check(kBvhTool,
          {
              {{"--version"}, 0, "kvrn-bvh 1.5.3\n", ""},
              {{"--help"}, 0, "usage: kvrn-bvh", ""},
              {{"info", "--help"}, 0, "usage: kvrn-bvh info FILE", ""},
              {{"diff", "--help"}, 0, "usage: kvrn-bvh diff SOURCE", ""},
              {{"diff", "-h"}, 0, "--tolerance T", ""},
              {{"info", "--bogus", kSample}, 2, "", "unknown option --bogus"},
              {{"diff", kSample, kSample, "--prefix"}, 2, "", "--prefix needs a value"},
              {{"diff", kSample, kSample, "--tolerance=x"}, 2, "", "for --tolerance"},
              {{"--frob"}, 2, "", "unknown option --frob"},
              {{}, 2, "", "missing command"},
              {{"info"}, 2, "", "info needs exactly one FILE"},
              // --opt=value, combined short options and values, --, in any order.
              {{"diff", "--tolerance=0", kSample, kSample, "--prefix="}, 0, "result: ok", ""},
              {{"diff", "-t0", "-s", "1", "--", kSample, kSample}, 0, "result: ok", ""},
          });
}

TEST(BvhInfo, PrintsTheHierarchyAsATreeWithChannelsAndHeight) {
    ToolRun r = RunTool(kBvhTool, {"info", kSample});
    ASSERT_EQ(r.code, 0) << r.err;
    // Depth shows as indentation; each joint's channels in file order; End Sites marked.
    EXPECT_NE(r.out.find("\n  Hips  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Xposition Yposition Zposition Zrotation Yrotation Xrotation"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n    LHipJoint  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n      LeftHip  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LeftToe_End  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(End Site)"), std::string::npos) << r.out;
    // Numbers for people: the clip is 994 frames at 120 Hz.
    EXPECT_NE(r.out.find("frame time: 8.3 ms\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("duration: 8.3 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rate: 120 Hz\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("height: 24.3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames: 994\n"), std::string::npos) << r.out;
}

TEST(BvhDiff, NamesWhatDoesNotMatchEachOnItsOwnLine) {
    TempDir dir;
    const bvh::Clip& sample = kvrntest::Sample();
    // A copy with prefixed names, shorter by one frame, one joint moved in frame 21.
    bvh::Clip prefixed = sample;
    for (bvh::Joint& j : prefixed.joints) {
        j.name = "MT1_" + j.name;
    }
    prefixed.frames.pop_back();
    prefixed.frames[20][static_cast<size_t>(
        prefixed.joints[static_cast<size_t>(prefixed.findJoint("MT1_LeftKnee"))].firstChannel)] +=
        5;
    const std::string shorter = dir.file("shorter.bvh");
    std::string error;
    ASSERT_TRUE(bvh::WriteFile(shorter, prefixed, &error)) << error;

    // No joint matched: said so, with the prefix that would match.
    ToolRun r = RunTool(kBvhTool, {"diff", kSample, shorter, "--tolerance", "0.01"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("no joint matched (check --prefix)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("try --prefix MT1_"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OUTSIDE"), std::string::npos) << r.out;
    // A prefix where the candidate has none.
    r = RunTool(kBvhTool, {"diff", kSample, kSample, "--prefix", "MT1:"});
    EXPECT_NE(r.out.find("no joint matched (check --prefix)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("leave out --prefix"), std::string::npos) << r.out;

    // Matched, but one frame short and one joint off: two separate findings.
    r = RunTool(kBvhTool, {"diff", kSample, shorter, "-p", "MT1_", "-t", "0.01"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("frame counts differ: source 994, candidate 993\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("positions: OUTSIDE tolerance 0.010"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("at frame 21, joint LeftToe_End ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" of the height)\n"), std::string::npos) << r.out;
    // A generous tolerance leaves the frame counts as the only failure.
    r = RunTool(kBvhTool, {"diff", kSample, shorter, "--prefix=MT1_", "--tolerance=100"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("positions: within tolerance 100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result: FAILED, the frame counts differ"), std::string::npos) << r.out;
    // Two significant digits, no raw float dumps.
    size_t at = r.out.find("max error: ");
    ASSERT_NE(at, std::string::npos);
    std::string value = r.out.substr(at + 11, r.out.find(' ', at + 11) - at - 11);
    EXPECT_LE(value.size(), 6u) << value;
}

}  // namespace
