// The README's session walk-through, run as written: its fenced commands are read from
// README.md (so the README cannot drift from the tools), the server and the interactive host are
// started from its shell lines, the host is fed its lines through a pipe, and every step's
// visible result is checked. Only the port (a free one instead of 4161) and the folders (the
// build's programs, the repository's data, a fresh working folder) are changed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

const std::string kSourceDir = KVRN_SOURCE_DIR;
const std::string kBinDir = KVRN_BIN_DIR;

// One fenced block of the walk-through: its kind ("sh", "kvrn-host" or "kvrn-serve"), the
// numbered step it belongs to and its lines.
struct Block {
    std::string kind;
    int step = 0;
    std::vector<std::string> lines;
};

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The fenced blocks of the section SECTION ("## ..." up to the next "## ").
std::vector<Block> WalkThrough(const std::string& readme, const std::string& section) {
    std::vector<Block> blocks;
    std::istringstream in(readme);
    std::string line;
    bool inSection = false, inBlock = false;
    int step = 0;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == section;
            continue;
        }
        if (!inSection) {
            continue;
        }
        std::string t = Trim(line);
        if (t.rfind("```", 0) == 0) {
            if (inBlock) {
                inBlock = false;
            } else {
                inBlock = true;
                blocks.push_back({t.substr(3), step, {}});
            }
            continue;
        }
        if (inBlock) {
            if (!t.empty()) {
                blocks.back().lines.push_back(t);
            }
            continue;
        }
        // A numbered step: "1. ..." at the start of the line.
        std::size_t dot = line.find(". ");
        if (dot > 0 && dot != std::string::npos && line.find_first_not_of("0123456789") == dot) {
            step = std::atoi(line.c_str());
        }
    }
    return blocks;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

// The README's words with the machine's places: programs from the build, data from the
// repository, and the protocol's port: "4161" on a command line becomes 0 (a free port), an
// address "host:4161" the server's port.
std::string Localise(std::string word, int port) {
    if (word.rfind("build/bin/", 0) == 0) {
        return kBinDir + word.substr(9);
    }
    if (word.rfind("data/", 0) == 0) {
        return kSourceDir + "/" + word;
    }
    if (word == "4161") {
        return "0";
    }
    std::size_t at = word.find(":4161");
    if (port > 0 && at != std::string::npos && at + 5 == word.size()) {
        return word.substr(0, at) + ":" + std::to_string(port);
    }
    return word;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) {
        s += l + "\n";
    }
    return s;
}

TEST(Readme, TheSessionWalkThroughRunsAsWritten) {
    KVRN_SKIP_UNLESS_BUILT(kvrntest::kServe, kvrntest::kHost, kvrntest::kBvhTool,
                           kvrntest::kPlugin);
    const std::vector<Block> blocks =
        WalkThrough(kvrntest::ReadText(kSourceDir + "/README.md"), "## A session, step by step");
    // The shape the checks below rely on: a server and a host started from the shell, commands
    // for both, and a comparison at the end.
    ASSERT_GE(blocks.size(), 6u) << "the walk-through has lost its commands";
    ASSERT_EQ(blocks.front().kind, "sh");
    ASSERT_EQ(Words(blocks.front().lines.at(0)).at(0), "build/bin/kvrn-serve");

    kvrntest::TempDir dir("kvrn-e2e-readme");
    ASSERT_FALSE(dir.path().empty());
    kvrntest::ProcessOptions options;
    options.workDir = dir.path();
    // The host's settings go to the working folder, not the user's.
    options.env = {"XDG_CONFIG_HOME=" + dir.path() + "/config"};
    kvrntest::Process server, host;
    int port = -1;
    int hostStarted = 0;
    std::string hostOut, hostErr;  // everything the host printed so far
    std::vector<std::string> serverOut;
    std::size_t hostErrSeen = 0;
    std::map<int, std::string> stepHostOut, stepHostErr;  // per step

    // Runs one command line from the README in the working folder, returning its output.
    auto runShell = [&](const std::string& line, int* code) {
        std::vector<std::string> words = Words(line);
        std::vector<std::string> args;
        for (std::size_t i = 1; i < words.size(); ++i) {
            args.push_back(Localise(words[i], port));
        }
        kvrntest::Process p;
        std::string error;
        EXPECT_TRUE(p.start(Localise(words[0], port), args, options, &error)) << error;
        p.closeStdin();
        EXPECT_TRUE(p.wait(30000)) << line << " did not end";
        std::string out, l;
        while (p.readLine(&l, 1000)) {
            out += l + "\n";
        }
        *code = p.exitCode();
        return out + p.stderrText();
    };

    for (const Block& b : blocks) {
        SCOPED_TRACE("step " + std::to_string(b.step) + ", " + b.kind +
                     " block: " + Joined(b.lines));
        if (b.kind == "sh") {
            for (const std::string& line : b.lines) {
                std::vector<std::string> words = Words(line);
                const std::string program = words.at(0);
                std::vector<std::string> args;
                for (std::size_t i = 1; i < words.size(); ++i) {
                    args.push_back(Localise(words[i], port));
                }
                std::string error;
                if (program == "build/bin/kvrn-serve") {
                    ASSERT_TRUE(server.start(Localise(program, port), args, options, &error))
                        << error;
                    std::string first;
                    ASSERT_TRUE(server.readLine(&first, 10000)) << server.stderrText();
                    ASSERT_EQ(first.rfind("listening on port ", 0), 0u) << first;
                    port = std::atoi(first.c_str() + 18);
                    ASSERT_GT(port, 0);
                } else if (program == "build/bin/kvrn-host") {
                    ASSERT_TRUE(host.start(Localise(program, port), args, options, &error))
                        << error;
                    hostStarted = b.step;
                } else {
                    int code = -1;
                    std::string out = runShell(line, &code);
                    EXPECT_EQ(code, 0) << out;
                    stepHostOut[b.step] += out;
                }
            }
            continue;
        }
        if (b.kind == "text") {
            continue;  // what a program printed, not commands
        }
        if (b.kind == "kvrn-serve") {
            ASSERT_TRUE(server.running()) << "the server is not running";
            for (const std::string& line : b.lines) {
                ASSERT_TRUE(server.writeStdin(line + "\n"));
            }
            continue;
        }
        ASSERT_EQ(b.kind, "kvrn-host") << "a block of an unknown kind";
        ASSERT_TRUE(hostStarted > 0 && host.running()) << "the host is not running";
        std::string text;
        bool quits = false;
        for (const std::string& line : b.lines) {
            std::string localised;
            for (const std::string& w : Words(line)) {
                localised += (localised.empty() ? "" : " ") + Localise(w, port);
            }
            text += localised + "\n";
            quits = quits || line == "quit";
        }
        // Each block is typed at once, as a person pastes it; a harmless command after it
        // shows when the host has run everything before (the host runs lines in order).
        const char* kMarker = "usage: quit";
        ASSERT_TRUE(host.writeStdin(quits ? text : text + "help quit\n"));
        std::string out, line;
        if (quits) {
            EXPECT_TRUE(host.wait(60000)) << "the host did not end at quit";
            while (host.readLine(&line, 1000)) {
                out += line + "\n";
            }
            EXPECT_EQ(host.exitCode(), 0) << host.stderrText();
        } else {
            bool marked = false;
            while (!marked && host.readLine(&line, 60000)) {
                marked = line == kMarker;
                if (!marked) {
                    out += line + "\n";
                }
            }
            host.readLine(&line, 1000);  // the help text's second line
            ASSERT_TRUE(marked) << "the host did not run the block; stderr:\n" << host.stderrText();
            // The block's error lines were written before the marker, to the other pipe.
            ASSERT_TRUE(host.catchUpStderr(10000));
        }
        std::string err = host.stderrText();
        stepHostOut[b.step] += out;
        stepHostErr[b.step] += err.substr(hostErrSeen);
        hostErrSeen = err.size();
    }

    // What each step says it does.
    auto has = [](const std::string& text, const std::string& what) {
        return text.find(what) != std::string::npos;
    };
    // 2: the layout lists the character, bound to nothing.
    EXPECT_TRUE(has(stepHostOut[2], "row 0 \"Hips\" prefix \"\" | None | Attach | Create | Detach"))
        << stepHostOut[2];
    // 3: the rig is imported and the character drives it.
    EXPECT_TRUE(has(stepHostErr[3], "kvrn-host: imported 38 models")) << stepHostErr[3];
    EXPECT_TRUE(has(stepHostOut[3], "row 0 \"Hips\" prefix \"\" | Char:Hips |")) << stepHostOut[3];
    // No command failed on the way ("kvrn-host: COMMAND: reason").
    for (const auto& [step, err] : stepHostErr) {
        std::istringstream lines(err);
        std::string l;
        while (std::getline(lines, l)) {
            if (l.rfind("kvrn-host: ", 0) == 0) {
                // The connection's changes are said on the console too.
                EXPECT_TRUE(has(l, "kvrn-host: imported ") || has(l, "kvrn-host: device: "))
                    << "step " << step << ": " << l;
            }
        }
    }
    // 4 and 7: the status line after the take, with nothing lost.
    EXPECT_TRUE(has(stepHostOut[4], " fps · lost 0 · TC ")) << stepHostOut[4];
    // 6: the take has the whole clip and matches it.
    EXPECT_TRUE(has(stepHostOut[6], "frames: source 994, candidate 994")) << stepHostOut[6];
    EXPECT_TRUE(has(stepHostOut[6], "joints: 38 matched, 0 unmatched")) << stepHostOut[6];
    EXPECT_TRUE(has(stepHostOut[6], "result: ok")) << stepHostOut[6];
    // The server saw the take's marks and the retrieval (steps 4 and 5), and ended at quit.
    EXPECT_TRUE(server.wait(10000)) << "the server did not end at quit";
    EXPECT_EQ(server.exitCode(), 0) << server.stderrText();
    std::string served, l;
    while (server.readLine(&l, 1000)) {
        served += l + "\n";
    }
    EXPECT_TRUE(has(served, "on line\n")) << served;
    EXPECT_TRUE(has(served, "mark start ")) << served;
    EXPECT_TRUE(has(served, "mark end 994 mb record (")) << served;
    EXPECT_TRUE(has(served, "retrieve: done, 994 frames")) << served;
    struct stat st;
    EXPECT_EQ(stat((dir.path() + "/take.bvh").c_str(), &st), 0);
    EXPECT_EQ(stat((dir.path() + "/device.log").c_str(), &st), 0);
}

}  // namespace
