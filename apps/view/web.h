// The HTTP side of kvrn-view: the built-in page and assets, the stream of
// server-sent events ("/events") and, for files, the playback controls
// ("/control"). Nothing else is served: any other path gets 404, and no
// request path ever reaches the file system.
#ifndef KVRN_APPS_VIEW_WEB_H
#define KVRN_APPS_VIEW_WEB_H

#include <memory>
#include <string>

#include "apps/view/file_player.h"
#include "apps/view/hub.h"

namespace kvrnview {

class WebServer {
  public:
    // PLAYER may be null (a stream has no controls).
    WebServer(Hub* hub, FilePlayer* player);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds ADDRESS:PORT (0 picks a free port); false with *error otherwise.
    bool bind(const std::string& address, int port, std::string* error);
    int port() const { return _port; }
    // Serves until stop(); false when serving failed.
    bool serve();
    // Safe from any thread; open event streams end within a second.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _port = -1;
};

}  // namespace kvrnview

#endif  // KVRN_APPS_VIEW_WEB_H
