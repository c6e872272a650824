// One event stream shared by every kvrn-view tab of this browser: a browser
// opens only a few connections to one server (six for Chromium), so each tab
// holding a stream of its own would leave the seventh tab waiting. The worker
// holds the one stream and hands each message to every tab; a tab that opens
// later gets the latest scene, frame and status at once.
'use strict';

var ports = [];
var latest = {};  // kind -> data of the newest message
var events = null;

function broadcast(kind, data) {
  ports.forEach(function (port) { port.postMessage([kind, data]); });
}

function open() {
  events = new EventSource('events');
  ['scene', 'frame', 'status'].forEach(function (kind) {
    events.addEventListener(kind, function (e) {
      latest[kind] = e.data;
      if (kind === 'scene') {
        delete latest.frame;  // no old pose on a new skeleton
      }
      broadcast(kind, e.data);
    });
  });
  events.onerror = function () { broadcast('lost', ''); };
}

onconnect = function (e) {
  var port = e.ports[0];
  ports.push(port);
  port.onmessage = function (m) {
    if (m.data === 'bye') {
      ports = ports.filter(function (p) { return p !== port; });
      if (!ports.length && events) {
        events.close();
        events = null;
        latest = {};
      }
    }
  };
  ['scene', 'frame', 'status'].forEach(function (kind) {
    if (latest[kind] !== undefined) {
      port.postMessage([kind, latest[kind]]);
    }
  });
  if (!events) {
    open();
  }
};
