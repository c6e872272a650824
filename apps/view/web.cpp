/*
 * Serves the viewer page over HTTP: its assets, a stream of hub events, the status and, with a
 * file player, the playback controls. The constructor registers the routes, then bind() must
 * succeed before serve(), which blocks until stop() is called from another thread. Each event
 * stream keeps a pool thread waiting in the hub, so stopping involves both the server and the hub.
 */
#include "apps/view/web.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <httplib.h>

#include "apps/view/assets.h"

namespace kvrnview {

namespace {

// Each open page holds one event stream, and with it one thread.
constexpr size_t kThreads = 40;

}  // namespace

// The hub and the player are not owned and must outlive the server; the player may be null.
struct WebServer::Impl {
    httplib::Server server;
    Hub* hub;
    FilePlayer* player;
};

WebServer::WebServer(Hub* hub, FilePlayer* player) : _impl(new Impl) {
    _impl->hub = hub;
    _impl->player = player;
    httplib::Server& s = _impl->server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // A page that stops reading is dropped after this long, freeing its thread.
    s.set_write_timeout(5, 0);

    // The empty 404 gets its body from the error handler below. "no-cache" makes the browser ask
    // again before it reuses a stored copy.
    auto serveAsset = [](const httplib::Request& req, httplib::Response& res) {
        const Asset* a = FindAsset(req.path == "/" ? "/index.html" : req.path);
        if (!a) {
            res.status = 404;
            return;
        }
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
        res.set_header("Cache-Control", "no-cache");
    };
    s.Get("/", serveAsset);
    for (const Asset* a = kAssets; a->path; ++a) {
        // Literal paths: the patterns are regular expressions.
        std::string pattern;
        // "/index.html" becomes "/index\.html"; a bare dot would match any character there.
        for (const char* c = a->path; *c; ++c) {
            if (std::strchr(".+*?()[]{}|^$\\", *c)) {
                pattern += '\\';
            }
            pattern += *c;
        }
        s.Get(pattern, serveAsset);
    }

    s.Get("/events", [hub](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        // Shared because the provider is called again and again for one stream and must go on from
        // the same position.
        auto cursor = std::make_shared<Hub::Cursor>();
        hub->pageOpened();
        res.set_chunked_content_provider(
            "text/event-stream",
            [hub, cursor](size_t, httplib::DataSink& sink) {
                std::string events;
                // False means that the hub has stopped: done() ends the stream properly, while a
                // failed write below returns false and drops the connection.
                if (!hub->next(cursor.get(), &events, std::chrono::milliseconds(1000))) {
                    sink.done();
                    return true;
                }
                if (events.empty()) {
                    // The browser ignores a line that starts with a colon.
                    events = ": idle\n\n";  // finds out whether the page is still there
                }
                return sink.write(events.data(), events.size());
            },
            [hub](bool) { hub->pageClosed(); });
    });

    s.Get("/status", [hub](const httplib::Request&, httplib::Response& res) {
        res.set_content(hub->statusJson(), "application/json");
    });

    if (_impl->player) {
        FilePlayer* player = _impl->player;
        s.Post("/control", [player](const httplib::Request& req, httplib::Response& res) {
            const std::string action = req.get_param_value("action");
            if (action == "play" || action == "pause") {
                player->setPlaying(action == "play");
            } else if (action == "seek") {
                const std::string f = req.get_param_value("frame");
                char* end = nullptr;
                // strtol sets errno on overflow but does not clear it. The test below also rejects
                // "12x", where end stops at the x, and an empty text, which would otherwise read
                // as frame 0.
                errno = 0;
                long frame = std::strtol(f.c_str(), &end, 10);
                if (f.empty() || *end != '\0' || errno != 0) {
                    res.status = 400;
                    res.set_content("seek needs frame=N\n", "text/plain");
                    return;
                }
                // A number past the end is fine here, the player clamps it to the last frame.
                player->seek(frame);
            } else if (!action.empty()) {
                res.status = 400;
                res.set_content("actions: play, pause, seek\n", "text/plain");
                return;
            }
            // A request without an action changes nothing and just reads the state.
            res.set_content(player->stateJson(), "application/json");
        });
    }

    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
        }
    });
}

WebServer::~WebServer() = default;

bool WebServer::bind(const std::string& address, int port, std::string* error) {
    httplib::Server& s = _impl->server;
    // Port 0 lets the system choose, and _port then holds the port it chose. Both ways of binding
    // report failure as -1.
    if (port == 0) {
        _port = s.bind_to_any_port(address);
    } else {
        _port = s.bind_to_port(address, port) ? port : -1;
    }
    if (_port < 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) +
                 " (address in use, or not an address of this machine)";
        return false;
    }
    return true;
}

bool WebServer::serve() {
    return _impl->server.listen_after_bind();
}

void WebServer::stop() {
    // The server first: an event stream that the hub ends hands its connection
    // back for the next request, and a connection handed back while the server
    // still runs waits out the whole keep-alive time before the server can end.
    _impl->server.stop();
    // Wakes the streams waiting in next(), which then returns false to them.
    _impl->hub->stop();
}

}  // namespace kvrnview
