// kvrn-view as a separate process: against kvrn-serve playing the sample and
// on BVH files, read back over HTTP and through a real headless browser.
// Built only with kvrn-view (see CMakeLists.txt).
#ifndef KVRN_NO_VIEW

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bvh/bvh.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"
#include "tests/e2e/browser.h"

namespace {

using kvrntest::kBvhTool;
using kvrntest::kSample;
using kvrntest::kServe;
using kvrntest::kView;
using kvrntest::Sample;
using Clock = std::chrono::steady_clock;

// Sits beside the binary directory. SetUp of ViewBrowser creates it, and mkdir makes only this
// last level, so its parent must already exist.
const std::string kShots = std::string(KVRN_BIN_DIR) + "/../screenshots";

// A started program whose first output line carries its port.
struct Program {
    kvrntest::Process process;
    // Stays -1 until start() has parsed the announced line, so it is meaningful only after start()
    // succeeded.
    int port = -1;

    ::testing::AssertionResult start(const std::string& exe, const std::vector<std::string>& args,
                                     const std::string& prefix) {
        std::string error;
        if (!process.start(exe, args, {}, &error)) {
            return ::testing::AssertionFailure() << error;
        }
        std::string line;
        // rfind with position 0 can match only at the very start of the line, so this is a prefix
        // test. Other lines printed earlier are passed over until one matches or 15 s have gone
        // by.
        if (!process.waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; },
                                 15000, &line)) {
            return ::testing::AssertionFailure()
                   << exe << " printed no \"" << prefix << "\": " << process.stderrText();
        }
        port = std::atoi(line.substr(line.rfind(':') == std::string::npos || prefix.back() == ' '
                                         ? prefix.size()
                                         : line.rfind(':') + 1)
                             .c_str());
        // atoi gives 0 when no digits are found, so a line without a number fails here with its
        // text in the message.
        return port > 0 ? ::testing::AssertionSuccess()
                        : ::testing::AssertionFailure() << "no port in \"" << line << "\"";
    }
};

::testing::AssertionResult StartServe(Program* p, std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port, which start() then learns from the printed line,
    // so tests running side by side cannot collide. --loop keeps frames coming for tests that
    // outlast the clip.
    std::vector<std::string> args = {kSample, "--port", "0", "--loop"};
    args.insert(args.end(), extra.begin(), extra.end());
    return p->start(kServe, args, "listening on port ");
}

::testing::AssertionResult StartView(Program* p, const std::vector<std::string>& args) {
    // ARGS names only what to show, a server or files; the port is added here, because the port
    // kept in Program comes from the printed line.
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--port", "0"});
    return p->start(kView, all, "viewing on http://127.0.0.1:");
}

// A loopback TCP connection with deadline-bounded reads.
class Http {
  public:
    ~Http() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    // Call it once per object: the destructor closes just the one descriptor held in _fd.
    bool connect(int port) {
        // SOCK_CLOEXEC keeps programs started later from inheriting the socket. An inherited copy
        // would hold the connection open after this side closed it.
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return _fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send(const std::string& text) {
        // A partial write counts as failure, which is enough for requests this short. MSG_NOSIGNAL
        // turns a write to a closed connection into an error return instead of a SIGPIPE that
        // would end the whole test program.
        return ::send(_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Reads until DONE holds for what was read, the peer closes, or timeoutMs.
    const std::string& readUntil(const std::function<bool(const std::string&)>& done,
                                 int timeoutMs) {
        // One deadline covers the whole call. The time left is worked out anew on each round, so a
        // peer that trickles bytes cannot stretch the wait.
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // DONE is asked before any read and sees everything received since connect, not just the
        // newest piece. A later call therefore goes on from the earlier text and may return
        // without reading.
        while (!done(_got)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{_fd, POLLIN, 0};
            // poll returns 0 on timeout and a negative value on error; both end the read with what
            // has come so far.
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            char buf[16384];
            ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            // 0 means the peer closed the connection, a negative value an error.
            if (n <= 0) {
                break;
            }
            _got.append(buf, static_cast<size_t>(n));
        }
        // The result looks the same whether DONE held, time ran out or the peer closed, so callers
        // check the text themselves. The reference is to _got: it grows with later calls and ends
        // with the object.
        return _got;
    }
    const std::string& got() const { return _got; }

  private:
    int _fd = -1;
    std::string _got;
};

// METHOD PATH on a fresh connection: the status code, and the body in *body.
int Request(int port, const std::string& method, const std::string& path,
            std::string* body = nullptr) {
    // Returns -1 when connecting or sending fails or the reply does not begin as HTTP/1.1, so a
    // failure never equals an expected status code. PATH goes out exactly as given, with no
    // normalising, which the path cases with dots and escapes depend on.
    Http h;
    if (!h.connect(port) ||
        !h.send(method + " " + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")) {
        return -1;
    }
    // The condition never holds, so reading goes on until the server closes. "Connection: close"
    // in the request asks for that; without it a kept-alive connection would use up the full 10 s.
    const std::string& r = h.readUntil([](const std::string&) { return false; }, 10000);
    if (r.rfind("HTTP/1.1 ", 0) != 0) {
        return -1;
    }
    if (body) {
        size_t start = r.find("\r\n\r\n");
        *body = start == std::string::npos ? "" : r.substr(start + 4);
    }
    // "HTTP/1.1 " is 9 characters long, so the code starts at offset 9: "HTTP/1.1 404 Not Found"
    // gives 404.
    return std::atoi(r.c_str() + 9);
}

// Gives a null value when the request does not end in 200, and a discarded value instead of an
// exception when the body is not JSON. Neither is an object, which value() on the result requires.
nlohmann::json Status(int port) {
    std::string body;
    if (Request(port, "GET", "/status", &body) != 200) {
        return nlohmann::json();
    }
    return nlohmann::json::parse(body, nullptr, false);
}

// Waits at most timeoutMs for COND.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    // The condition is tried at least once, even with a timeout of 0. The deadline is looked at
    // only between tries, so a slow condition, such as one that makes a request, can run past it.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (Clock::now() >= until) {
            return false;
        }
        // Polls a state another process owns; the deadline bounds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ViewHttp, ServesItsPageAssetsAndStreamAndNothingElse) {
    Program view;
    ASSERT_TRUE(StartView(&view, {kSample}));
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // The 404 rows try near misses of real names and several ways out of the served set: plain and
    // escaped dots, a known name followed by dots, a double slash and an escaped NUL. The 400 rows
    // use /control with an unknown action or a frame that is no number, and so expect a different
    // code from an unknown path.
    const Case cases[] = {
        {"GET", "/", 200},
        {"GET", "/index.html", 200},
        {"GET", "/view.js", 200},
        {"GET", "/view.css", 200},
        {"GET", "/three.min.js", 200},
        {"GET", "/OrbitControls.js", 200},
        {"GET", "/events-worker.js", 200},
        {"GET", "/status", 200},
        {"GET", "/nothing", 404},
        {"GET", "/etc/passwd", 404},
        {"GET", "/../etc/passwd", 404},
        {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404},
        {"GET", "/view.js/../../../etc/passwd", 404},
        {"GET", "//etc/passwd", 404},
        {"GET", "/view.jsx", 404},
        {"GET", "/three.min.js.map", 404},
        {"GET", "/data/131_01.bvh", 404},
        {"GET", "/apps/view/main.cpp", 404},
        {"GET", "/view.js%00", 404},
        {"POST", "/control?action=bogus", 400},
        {"POST", "/control?action=seek&frame=x", 400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Request(view.port, c.method, c.path), c.status) << c.method << " " << c.path;
    }
    // three.js goes out uncompressed: compressing it takes over a second per page.
    Http script;
    // Sent by hand because Request() offers no Accept-Encoding, and without that header an
    // uncompressed reply would prove nothing.
    ASSERT_TRUE(script.connect(view.port));
    ASSERT_TRUE(script.send(
        "GET /three.min.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate, br\r\n"
        "Connection: close\r\n\r\n"));
    const std::string& reply = script.readUntil([](const std::string&) { return false; }, 10000);
    const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
    // Also guards the check before it: an empty reply has no Content-Encoding either, but fails
    // here.
    EXPECT_NE(head.find("Content-Type: application/javascript"), std::string::npos) << head;

    std::string page;
    ASSERT_EQ(Request(view.port, "GET", "/", &page), 200);
    // Everything the page loads comes from kvrn-view itself.
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    // Shows that the page really came, since an empty one would pass the two searches for foreign
    // addresses.
    EXPECT_NE(page.find("three.min.js"), std::string::npos);
}

TEST(ViewHttp, TenPagesAtOnceAllReceiveTheStream) {
    Program serve, view;
    ASSERT_TRUE(StartServe(&serve));
    ASSERT_TRUE(StartView(&view, {"--server", "127.0.0.1:" + std::to_string(serve.port)}));
    // Held by pointer because a growing vector would copy each Http and destroy the old one, and
    // its destructor closes the socket.
    std::vector<std::unique_ptr<Http>> pages;
    for (int i = 0; i < 10; ++i) {
        pages.emplace_back(new Http);
        ASSERT_TRUE(pages.back()->connect(view.port));
        ASSERT_TRUE(pages.back()->send(
            "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
    }
    // Each page gets the scene and frames whose ids go on increasing.
    auto framesIn = [](const std::string& text) {
        std::vector<int> ids;
        for (size_t at = text.find("\"frameId\":"); at != std::string::npos;
             at = text.find("\"frameId\":", at + 1)) {
            // The key with its quotes and colon is 10 characters, so the number starts at offset
            // 10: "frameId":12 yields 12.
            ids.push_back(std::atoi(text.c_str() + at + 10));
        }
        return ids;
    };
    // All ten requests are already out before the first read, so the streams are open together
    // although they are read one after another, each with its own 15 s.
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string& got = pages[i]->readUntil(
            [&](const std::string& t) { return framesIn(t).size() >= 5; }, 15000);
        EXPECT_NE(got.find("text/event-stream"), std::string::npos) << "page " << i;
        EXPECT_NE(got.find("event: scene"), std::string::npos) << "page " << i;
        std::vector<int> ids = framesIn(got);
        // Must come before the next line, as front() and back() need a list that is not empty.
        ASSERT_GE(ids.size(), 5u) << "page " << i << ": " << got.substr(0, 300);
        EXPECT_GT(ids.back(), ids.front()) << "page " << i;
    }
}

TEST(ViewHttp, AStalledPageDoesNotHoldUpTheOthersOrTheConnection) {
    Program serve, view;
    ASSERT_TRUE(StartServe(&serve, {"--characters", "8"}));
    ASSERT_TRUE(StartView(&view, {"--server", "127.0.0.1:" + std::to_string(serve.port)}));
    // This page asks for the stream and never reads it.
    Http stalled;
    ASSERT_TRUE(stalled.connect(view.port));
    ASSERT_TRUE(stalled.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Status() uses a fresh connection each time, so this wait also shows that requests are
    // answered while the stalled page stays attached.
    ASSERT_TRUE(WaitFor([&] { return Status(view.port).value("received", 0) > 240; }, 20000));
    // Taken only now, so the later comparison shows that frames still arrive after this long
    // stall.
    const int before = Status(view.port).value("received", 0);
    Http reader;
    ASSERT_TRUE(reader.connect(view.port));
    ASSERT_TRUE(reader.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    reader.readUntil(
        [](const std::string& t) {
            // Waits for a second frame event, because the start of the second means the first has
            // come whole. The search goes on from first + 1 so as not to find the same one again.
            size_t first = t.find("event: frame");
            return first != std::string::npos &&
                   t.find("event: frame", first + 1) != std::string::npos;
        },
        10000);
    EXPECT_NE(reader.got().find("event: frame"), std::string::npos);
    nlohmann::json s = Status(view.port);
    // Every frame the server sent still arrives: none lost behind the page.
    EXPECT_GT(s.value("received", 0), before);
    // The default of -1 makes a missing field fail instead of passing as no losses.
    EXPECT_EQ(s.value("lost", -1), 0) << s.dump();
    EXPECT_EQ(s.value("state", ""), "streaming");
}

TEST(ViewProcess, ReconnectsWhenTheServerComesBack) {
    Program serve, view;
    ASSERT_TRUE(StartServe(&serve));
    // Kept because the second server must listen on the same port; kvrn-view knows only that
    // address.
    const int port = serve.port;
    ASSERT_TRUE(StartView(&view, {"--server", "127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(WaitFor([&] { return Status(view.port).value("state", "") == "streaming"; }, 15000))
        << Status(view.port).dump();
    ASSERT_TRUE(serve.process.signal(SIGTERM));
    // The process has to be gone before its port can be taken by the new server.
    ASSERT_TRUE(serve.process.wait(10000));
    ASSERT_TRUE(
        WaitFor([&] { return Status(view.port).value("state", "") == "reconnecting"; }, 10000))
        << Status(view.port).dump();
    // Attempts go on at most a second apart while nothing listens.
    ASSERT_TRUE(view.process.waitForStderr("reconnecting in 1 s", 10000))
        << view.process.stderrText();
    // Read while nothing is being served. Asking for more than this below means new frames must
    // have come, not just a changed state.
    const int received = Status(view.port).value("received", 0);
    Program again;
    // Started directly because StartServe() always asks for port 0.
    ASSERT_TRUE(again.start(kServe, {kSample, "--port", std::to_string(port), "--loop"},
                            "listening on port "));
    // The clock starts once the new server has announced its port, so its start-up time is not
    // part of the printed figure.
    const auto back = Clock::now();
    EXPECT_TRUE(WaitFor(
        [&] {
            nlohmann::json s = Status(view.port);
            return s.value("state", "") == "streaming" && s.value("received", 0) > received;
        },
        10000))
        << Status(view.port).dump();
    std::printf("streaming again %.0f ms after the server came back (attempts 1 s apart)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - back).count());
}

TEST(ViewProcess, BadFilesGetKvrnBvhsErrorsAndCtrlCEndsCleanly) {
    kvrntest::TempDir dir("kvrn-view");
    ASSERT_FALSE(dir.path().empty());
    const std::string bad = dir.file("kvrn-view-bad.bvh");
    {
        std::ofstream out(bad);
        // The third offset is a word where a number belongs, so the file fails to parse.
        out << "HIERARCHY\nROOT Hips\n{\nOFFSET 0 0 zero\n}\n";
    }
    kvrntest::Process bvhTool, view;
    // kvrn-bvh reads the same file first, and its message is the reference for what kvrn-view has
    // to print.
    ASSERT_TRUE(bvhTool.start(kBvhTool, {"info", bad}));
    ASSERT_TRUE(bvhTool.wait(10000));
    // The good file comes first, so one readable clip must not hide the error in the second.
    ASSERT_TRUE(view.start(kView, {kSample, bad, "--port", "0"}));
    ASSERT_TRUE(view.wait(10000));
    EXPECT_EQ(view.exitCode(), 2);
    std::string want = bvhTool.stderrText();
    ASSERT_EQ(want.rfind("kvrn-bvh: ", 0), 0u) << want;
    std::string got = view.stderrText();
    // "kvrn-bvh: " is 10 characters; substr(10) drops it and the rest must follow kvrn-view's own
    // name unchanged.
    EXPECT_NE(got.find("kvrn-view: " + want.substr(10)), std::string::npos) << got;

    // Ctrl-C with a page attached ends it with status 0.
    Program running;
    ASSERT_TRUE(StartView(&running, {kSample}));
    Http page;
    ASSERT_TRUE(page.connect(running.port));
    ASSERT_TRUE(page.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Waiting for a frame makes sure the page is being served when the signal comes. Its socket
    // stays open until the test ends, so the program has to finish without the page leaving first.
    page.readUntil([](const std::string& t) { return t.find("event: frame") != std::string::npos; },
                   10000);
    ASSERT_TRUE(running.process.signal(SIGINT));
    ASSERT_TRUE(running.process.wait(5000)) << "kvrn-view did not end within 5 s of SIGINT";
    EXPECT_EQ(running.process.exitCode(), 0) << running.process.stderrText();
}

TEST(ViewDemo, DemoViewServesTheTakeOverItsClip) {
    kvrntest::TempDir dir("kvrn-view-demo");
    ASSERT_FALSE(dir.path().empty());
    kvrntest::Process demo;
    kvrntest::ProcessOptions options;
    options.env = {"KVRN_BUILD_DIR=" + std::string(KVRN_BIN_DIR) + "/.."};
    ASSERT_TRUE(demo.start(std::string(KVRN_SOURCE_DIR) + "/apps/demo/demo.sh",
                           {"--view", "--out", dir.file("out")}, options));
    std::string line;
    // The script may print other lines first, so the text is searched for anywhere in a line, and
    // the limit is far longer than for a program started directly.
    ASSERT_TRUE(demo.waitForLineContaining("viewing on http://127.0.0.1:", 90000, &line))
        << demo.stderrText();
    const int port = std::atoi(line.c_str() + line.rfind(':') + 1);
    Http page;
    ASSERT_TRUE(page.connect(port));
    ASSERT_TRUE(page.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string& got = page.readUntil(
        [](const std::string& t) { return t.find("\"distance\"") != std::string::npos; }, 10000);
    EXPECT_NE(got.find("\"name\":\"131_01.bvh\""), std::string::npos);
    EXPECT_NE(got.find("\"name\":\"take.bvh\""), std::string::npos);
    // The take lies on its clip: the largest joint distance is within the demo's limit.
    size_t at = got.find("\"largest\":");
    ASSERT_NE(at, std::string::npos) << got.substr(0, 400);
    // "largest": with its quotes and colon is 10 characters, so the number starts at offset 10.
    // The limit scales with the figure: a height of 50 units would allow 0.005.
    EXPECT_LE(std::atof(got.c_str() + at + 10), 1e-4 * bvh::Height(Sample()));
    ASSERT_TRUE(demo.signal(SIGINT));
    ASSERT_TRUE(demo.wait(10000)) << "the demo did not end after Ctrl-C";
    EXPECT_EQ(demo.exitCode(), 0) << demo.stderrText();
}

// ---- in a real browser ----

class ViewBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so machines without
        // the browser report a skip, not a failure.
        if (kvrntest::Browser::Find().empty()) {
            GTEST_SKIP() << "chromium is not installed (./run installs it)";
        }
        std::string error;
        ASSERT_TRUE(browser.start(&error)) << error;
        // The result is ignored because the directory usually exists from an earlier test; a real
        // problem shows when the screenshot is saved.
        mkdir(kShots.c_str(), 0755);
    }

    // Opens the page and waits until it has drawn at least MINFRAMES frames
    // spanning more than one frame id.
    void openAndWait(int port, int minFrames) {
        std::string error;
        // Fills session, which drawn() and saveScreenshot() work on, so this comes before either
        // of them.
        ASSERT_TRUE(browser.open(Url(port), &session, &error)) << error;
        waitDrawing(session, minFrames);
    }

    static std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

    // Takes the page as an argument rather than using session, so that a test with many tabs can
    // wait on each.
    void waitDrawing(const std::string& page, int minFrames) {
        std::string error;
        nlohmann::json v;
        bool ok = WaitFor(
            [&] {
                // Before the first drawing the third element is not a number, so the types are
                // checked before get<int>(). With minFrames 20, [20, 5, 24] passes, while [20, 5,
                // 5] does not: the page has drawn often but always the same frame.
                return browser.evaluate(page,
                                        "[kvrnView.drawnCount, kvrnView.firstDrawnId,"
                                        " kvrnView.drawn && kvrnView.drawn.frameId]",
                                        &v, &error) &&
                       v.is_array() && v[0].is_number() && v[0].get<int>() >= minFrames &&
                       v[2].is_number() && v[1].is_number() && v[2].get<int>() > v[1].get<int>();
            },
            30000);
        ASSERT_TRUE(ok) << "the page drew no moving frames: " << v.dump() << " " << error << "\n"
                        << browser.logText();
    }

    // The last drawn frame, read from the DOM.
    nlohmann::json drawn() {
        nlohmann::json v;
        std::string error;
        EXPECT_TRUE(browser.evaluate(session, "document.getElementById('kvrn-drawn').textContent",
                                     &v, &error))
            << error;
        // Gives null when the element holds no text and a discarded value when the text is not
        // JSON. Each call reads the page anew, so values that belong together must come from one
        // result.
        return v.is_string() ? nlohmann::json::parse(v.get<std::string>(), nullptr, false)
                             : nlohmann::json();
    }

    void expectPositions(const nlohmann::json& positions, const bvh::Clip& clip, size_t frame,
                         const char* what) {
        // The expected positions are computed here from the clip itself, independently of what the
        // page did. FRAME counts from 0.
        std::vector<bvh::Vec3> want = bvh::WorldPositions(clip, frame);
        const double tol = 1e-4 * bvh::Height(clip);
        ASSERT_TRUE(positions.is_array());
        // The page gives one flat list, x, y and z for each joint in turn, so joint 2 is at 6, 7
        // and 8. The size has to match before the loop, which indexes by the expected joints.
        ASSERT_EQ(positions.size(), want.size() * 3) << what;
        double largest = 0;
        for (size_t j = 0; j < want.size(); ++j) {
            const double got[3] = {positions[3 * j], positions[3 * j + 1], positions[3 * j + 2]};
            largest = std::max({largest, std::fabs(got[0] - want[j].x),
                                std::fabs(got[1] - want[j].y), std::fabs(got[2] - want[j].z)});
        }
        // Checked once on the largest difference on any axis, so a wrong pose gives one failure
        // instead of one for every joint.
        EXPECT_LE(largest, tol) << what << ", frame " << frame;
        std::printf("%s, clip frame %zu: largest difference %.3g (limit %.3g)\n", what, frame + 1,
                    largest, tol);
    }

    void saveScreenshot(const std::string& name) {
        std::string path = kShots + "/" + name, error;
        ASSERT_TRUE(browser.screenshot(session, path, &error)) << error;
        std::printf("screenshot: %s\n", path.c_str());
    }

    kvrntest::Browser browser;
    std::string session;
};

TEST_F(ViewBrowser, DrawsTheServedSampleAtItsForwardKinematics) {
    Program serve, view;
    ASSERT_TRUE(StartServe(&serve));
    ASSERT_TRUE(StartView(&view, {"--server", "127.0.0.1:" + std::to_string(serve.port)}));
    openAndWait(view.port, 20);
    const bvh::Clip& clip = Sample();
    nlohmann::json first = drawn();
    ASSERT_TRUE(first.is_object()) << first.dump();
    ASSERT_EQ(first["figures"].size(), 1u);
    EXPECT_EQ(first["figures"][0]["name"], clip.joints[0].name);
    // kvrn-serve plays clip frame 0 as frame id 1 and loops.
    const int id = first["frameId"];
    // The modulo follows the loop: in a clip of 100 frames, id 1 is frame 0, id 100 is frame 99
    // and id 101 is frame 0 again.
    expectPositions(first["figures"][0]["positions"], clip,
                    static_cast<size_t>(id - 1) % clip.frameCount(), "stream");
    ASSERT_TRUE(WaitFor([&] { return drawn().value("frameId", 0) > id; }, 10000));
    // The page may have moved on since the wait ended, so the id is taken from the same reading as
    // the positions it is compared with.
    nlohmann::json later = drawn();
    const int laterId = later["frameId"];
    EXPECT_GT(laterId, id);
    expectPositions(later["figures"][0]["positions"], clip,
                    static_cast<size_t>(laterId - 1) % clip.frameCount(), "stream");
    nlohmann::json state;
    std::string error;
    ASSERT_TRUE(
        browser.evaluate(session, "document.getElementById('state').textContent", &state, &error));
    EXPECT_EQ(state, "streaming");
    saveScreenshot("kvrn-view-stream.png");
}

TEST_F(ViewBrowser, TenTabsAllDrawTheStreamOverOneConnection) {
    Program serve, view;
    ASSERT_TRUE(StartServe(&serve));
    ASSERT_TRUE(StartView(&view, {"--server", "127.0.0.1:" + std::to_string(serve.port)}));
    std::vector<std::string> tabs(10);
    std::string error;
    for (std::string& tab : tabs) {
        ASSERT_TRUE(browser.open(Url(view.port), &tab, &error, true)) << error;
    }
    // Waiting starts only after all ten tabs are open, so they have to draw while sharing the
    // stream.
    for (size_t i = 0; i < tabs.size(); ++i) {
        SCOPED_TRACE("tab " + std::to_string(i + 1));
        waitDrawing(tabs[i], 5);
    }
    // The browser allows six connections to one server; the tabs share one.
    nlohmann::json s = Status(view.port);
    EXPECT_EQ(s.value("pages", -1), 1) << s.dump();
}

TEST_F(ViewBrowser, OverlaysTwoFilesInStepWithTheirLargestDistance) {
    // The take: the sample with its root 30 units along X.
    bvh::Clip take = Sample();
    take.joints[0].offset.x += 30;
    kvrntest::TempDir dir("kvrn-view");
    ASSERT_FALSE(dir.path().empty());
    const std::string takePath = dir.file("kvrn-view-take.bvh");
    std::string error;
    ASSERT_TRUE(bvh::WriteFile(takePath, take, &error)) << error;
    bvh::Clip takeRead;
    // Read back because writing to text may round the numbers; the page is then compared with the
    // values kvrn-view finds in the file.
    ASSERT_TRUE(bvh::ReadFile(takePath, &takeRead, &error)) << error;

    Program view;
    ASSERT_TRUE(StartView(&view, {kSample, takePath}));
    openAndWait(view.port, 20);
    const bvh::Clip& clip = Sample();
    nlohmann::json d = drawn();
    ASSERT_EQ(d["figures"].size(), 2u) << d.dump();
    EXPECT_EQ(d["figures"][0]["name"], "131_01.bvh");
    EXPECT_EQ(d["figures"][1]["name"], "kvrn-view-take.bvh");
    // Both figures are compared at this one frame from a single reading, which is what shows that
    // they run in step.
    const size_t frame = d["frame"];
    // frame counts from 0 and frameId from 1.
    EXPECT_EQ(d["frameId"], static_cast<int>(frame) + 1);
    expectPositions(d["figures"][0]["positions"], clip, frame, "clip");
    expectPositions(d["figures"][1]["positions"], takeRead, frame, "take");
    // A different frame, earlier or later, is enough, since playback may have started over.
    ASSERT_TRUE(
        WaitFor([&] { return drawn().value("frame", 0) != static_cast<int>(frame); }, 10000));
    nlohmann::json distance;
    ASSERT_TRUE(browser.evaluate(session, "document.getElementById('distance').textContent",
                                 &distance, &error));
    // Every joint is 30 units away: the root's offset moves them all.
    EXPECT_EQ(distance.get<std::string>().rfind("30.00 at ", 0), 0u) << distance;
    saveScreenshot("kvrn-view-files.png");
}

}  // namespace

#endif  // KVRN_NO_VIEW
