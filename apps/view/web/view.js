// kvrn-view's page: draws the poses kvrn-view pushes (it computes nothing but
// the picture), shows the stream's health, and for files drives the timeline.
// The last frame drawn is kept in window.kvrnView.drawn and in the DOM
// element #kvrn-drawn, so that tools and tests can read back what was drawn.
(function () {
  'use strict';

  var COLORS = ['#4fc3f7', '#ffb74d', '#81c784', '#f06292', '#ba68c8', '#fff176'];
  var view = (window.kvrnView = {
    scene: null,     // the last scene message
    latest: null,    // the last frame message
    status: null,    // the last status message
    drawn: null,     // {frameId, frame, timecode, figures: [{name, positions}]}
    firstDrawnId: null,
    drawnCount: 0,
  });

  var $ = function (id) { return document.getElementById(id); };

  // ---- three.js stage ----
  var renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(window.devicePixelRatio || 1);
  renderer.setClearColor(0x15181d);
  $('stage').appendChild(renderer.domElement);
  var stage = new THREE.Scene();
  var camera = new THREE.PerspectiveCamera(45, 1, 0.01, 1e6);
  var controls = new THREE.OrbitControls(camera, renderer.domElement);
  controls.enableDamping = false;
  var grid = null;
  var figures = [];  // {figure, bones, joints, label, colour}
  var fitted = false;
  var drawnMessage = null;

  function resize() {
    var w = window.innerWidth, h = window.innerHeight;
    renderer.setSize(w, h);
    camera.aspect = w / Math.max(h, 1);
    camera.updateProjectionMatrix();
  }
  window.addEventListener('resize', resize);
  resize();

  function clearFigures() {
    figures.forEach(function (f) {
      stage.remove(f.bones);
      stage.remove(f.joints);
      f.bones.geometry.dispose();
      f.joints.geometry.dispose();
      f.label.remove();
    });
    figures = [];
  }

  function onScene(scene) {
    view.scene = scene;
    view.latest = null;
    clearFigures();
    fitted = false;
    $('source').textContent = scene.source === 'files' ? 'files' : 'stream ' + scene.label;
    var list = $('figures');
    list.textContent = '';
    scene.figures.forEach(function (figure, i) {
      var colour = COLORS[i % COLORS.length];
      var bonesGeometry = new THREE.BufferGeometry();
      var bonePositions = new Float32Array(figure.joints.length * 6);
      bonesGeometry.setAttribute('position', new THREE.BufferAttribute(bonePositions, 3));
      var bones = new THREE.LineSegments(bonesGeometry,
        new THREE.LineBasicMaterial({ color: colour }));
      var jointsGeometry = new THREE.BufferGeometry();
      jointsGeometry.setAttribute('position',
        new THREE.BufferAttribute(new Float32Array(figure.joints.length * 3), 3));
      var joints = new THREE.Points(jointsGeometry,
        new THREE.PointsMaterial({ color: colour, size: 6, sizeAttenuation: false }));
      bones.frustumCulled = joints.frustumCulled = false;
      bones.visible = joints.visible = false;
      stage.add(bones);
      stage.add(joints);
      var label = document.createElement('div');
      label.textContent = figure.name;
      label.style.color = colour;
      label.hidden = true;
      $('labels').appendChild(label);
      figures.push({ figure: figure, bones: bones, joints: joints, label: label, colour: colour });
      var item = document.createElement('li');
      item.style.setProperty('--c', colour);
      item.textContent = figure.name + ' (' + figure.joints.length + ' joints)';
      list.appendChild(item);
    });
    var files = scene.source === 'files';
    $('timeline').hidden = !files;
    $('distance-row').hidden = !(files && scene.figures.length >= 2);
    if (files) {
      $('scrub').max = Math.max(scene.frames - 1, 0);
    }
  }

  function onFrame(frame) {
    view.latest = frame;
    $('frame-id').textContent = frame.frameId;
    $('timecode').textContent = frame.timecode || (frame.frame >= 0 ? '(file)' : 'none');
    if (frame.frame >= 0 && view.scene) {
      if (!scrubbing) {
        $('scrub').value = frame.frame;
      }
      $('position').textContent = 'frame ' + (frame.frame + 1) + ' / ' + view.scene.frames;
      $('play').textContent = frame.playing ? 'pause' : 'play';
      playing = frame.playing;
    }
    if (frame.distance) {
      $('distance').textContent = frame.distance.joint
        ? frame.distance.largest.toPrecision(4) + ' at ' + frame.distance.joint
        : 'no joint names in common';
    }
  }

  function value(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }

  function fitCamera(frame) {
    var lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
    var height = 0;
    frame.poses.forEach(function (pose, i) {
      for (var k = 0; k + 2 < pose.length; k += 3) {
        for (var a = 0; a < 3; ++a) {
          lo[a] = Math.min(lo[a], value(pose[k + a]));
          hi[a] = Math.max(hi[a], value(pose[k + a]));
        }
      }
      height = Math.max(height, view.scene.figures[i].height || 0);
    });
    if (!isFinite(lo[0])) {
      return;
    }
    var size = Math.max(height, hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-3);
    var centre = new THREE.Vector3((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2);
    controls.target.copy(centre);
    camera.position.set(centre.x + 0.8 * size, centre.y + 0.4 * size, centre.z + 1.5 * size);
    camera.near = size / 100;
    camera.far = size * 1000;
    camera.updateProjectionMatrix();
    controls.update();
    if (grid) {
      stage.remove(grid);
    }
    grid = new THREE.GridHelper(size * 6, 24, 0x3a4250, 0x262c35);
    grid.position.set(centre.x, lo[1], centre.z);
    stage.add(grid);
    fitted = true;
  }

  function draw(frame) {
    if (!view.scene || frame.poses.length !== figures.length) {
      return;
    }
    if (!fitted) {
      fitCamera(frame);
    }
    var drawn = { frameId: frame.frameId, frame: frame.frame, timecode: frame.timecode, figures: [] };
    figures.forEach(function (f, i) {
      var pose = frame.poses[i];
      var parents = f.figure.parents;
      var joints = f.joints.geometry.attributes.position;
      var bones = f.bones.geometry.attributes.position;
      var n = 0;
      for (var j = 0; j < parents.length; ++j) {
        joints.setXYZ(j, value(pose[3 * j]), value(pose[3 * j + 1]), value(pose[3 * j + 2]));
        var p = parents[j];
        if (p >= 0) {
          bones.setXYZ(n++, value(pose[3 * p]), value(pose[3 * p + 1]), value(pose[3 * p + 2]));
          bones.setXYZ(n++, value(pose[3 * j]), value(pose[3 * j + 1]), value(pose[3 * j + 2]));
        }
      }
      f.bones.geometry.setDrawRange(0, n);
      joints.needsUpdate = bones.needsUpdate = true;
      f.bones.visible = f.joints.visible = true;
      drawn.figures.push({ name: f.figure.name, positions: pose });
    });
    view.drawn = drawn;
    if (view.firstDrawnId === null) {
      view.firstDrawnId = frame.frameId;
    }
    view.drawnCount++;
    $('kvrn-drawn').textContent = JSON.stringify(drawn);
  }

  // Name labels above each figure's highest joint.
  var projected = new THREE.Vector3();
  function placeLabels() {
    var frame = drawnMessage;
    figures.forEach(function (f, i) {
      var pose = frame && frame.poses[i];
      if (!pose || pose.length < 3) {
        f.label.hidden = true;
        return;
      }
      var top = 0;
      for (var k = 1; 3 * k + 1 < pose.length; ++k) {
        if (value(pose[3 * k + 1]) > value(pose[3 * top + 1])) {
          top = k;
        }
      }
      projected.set(value(pose[3 * top]), value(pose[3 * top + 1]), value(pose[3 * top + 2]));
      projected.project(camera);
      f.label.hidden = projected.z > 1;
      f.label.style.left = ((projected.x + 1) / 2) * window.innerWidth + 'px';
      f.label.style.top = ((1 - projected.y) / 2) * window.innerHeight + 'px';
    });
  }

  function animate() {
    requestAnimationFrame(animate);
    if (view.latest && view.latest !== drawnMessage) {
      draw(view.latest);
      drawnMessage = view.latest;
    }
    controls.update();
    renderer.render(stage, camera);
    placeLabels();
  }
  requestAnimationFrame(animate);

  // ---- status panel ----
  function onStatus(status) {
    view.status = status;
    var state = $('state');
    state.textContent = status.state;
    state.className = status.state === 'streaming' || status.state === 'playing' ? 'ok'
      : status.state === 'reconnecting' || status.state === 'disconnected' ? 'bad' : 'warn';
    $('detail').textContent = status.detail;
    $('rate').textContent = status.rate > 0 ? status.rate.toFixed(1) + ' Hz' : '-';
    $('received').textContent = status.received;
    $('lost').textContent = status.lost;
    // Event streams kvrn-view serves: one per browser with the shared worker.
    $('pages').textContent = status.pages;
    drawGraph(status.intervals);
  }

  function drawGraph(intervals) {
    var canvas = $('graph'), g = canvas.getContext('2d');
    var w = canvas.width, h = canvas.height;
    g.clearRect(0, 0, w, h);
    if (!intervals.length) {
      g.fillStyle = '#8b95a5';
      g.fillText('no frames', 8, h / 2);
      return;
    }
    var sorted = intervals.map(function (p) { return p[1]; }).sort(function (a, b) { return a - b; });
    var median = sorted[Math.floor(sorted.length / 2)];
    var top = Math.max(median * 3, 1);
    g.strokeStyle = '#3a4250';
    g.beginPath();
    g.moveTo(0, h - (median / top) * h);
    g.lineTo(w, h - (median / top) * h);
    g.stroke();
    intervals.forEach(function (p) {
      var x = w - (p[0] / 10) * w;
      var y = Math.min(p[1] / top, 1) * h;
      var late = p[1] > 1.8 * median, early = p[1] < 0.4 * median;
      g.fillStyle = late ? '#ff7a6b' : early ? '#f0c75e' : '#4fc3f7';
      g.fillRect(x - 1, h - y - 1, 2, 2);
    });
    g.fillStyle = '#8b95a5';
    g.fillText(median.toFixed(1) + ' ms', 4, 11);
    g.fillText('max ' + sorted[sorted.length - 1].toFixed(1), w - 62, 11);
  }

  // ---- timeline (files) ----
  var playing = true, scrubbing = false;
  function control(query) {
    var request = new XMLHttpRequest();
    request.open('POST', 'control?' + query);
    request.send();
  }
  $('play').addEventListener('click', function () {
    control(playing ? 'action=pause' : 'action=play');
  });
  var scrub = $('scrub');
  scrub.addEventListener('input', function () {
    scrubbing = true;
    control('action=seek&frame=' + scrub.value);
  });
  scrub.addEventListener('change', function () { scrubbing = false; });
  scrub.addEventListener('mousemove', function (e) {
    var r = scrub.getBoundingClientRect();
    var max = Number(scrub.max);
    var f = Math.round(Math.min(Math.max((e.clientX - r.left) / Math.max(r.width, 1), 0), 1) * max);
    $('hover').textContent = 'cursor: frame ' + (f + 1);
  });
  scrub.addEventListener('mouseleave', function () { $('hover').textContent = ''; });

  // ---- the event stream ----
  // Through the shared worker where there is one (one connection for every
  // tab), else a stream of this page's own.
  var handlers = {
    scene: onScene,
    frame: onFrame,
    status: onStatus,
    lost: function () {
      $('state').textContent = 'page lost kvrn-view; retrying';
      $('state').className = 'bad';
    },
  };
  function handle(kind, data) {
    handlers[kind](data ? JSON.parse(data) : null);
  }
  if (window.SharedWorker) {
    var worker = new SharedWorker('events-worker.js');
    worker.port.onmessage = function (m) { handle(m.data[0], m.data[1]); };
    worker.port.start();
    window.addEventListener('pagehide', function () { worker.port.postMessage('bye'); });
    view.transport = 'shared worker';
  } else {
    var events = new EventSource('events');
    ['scene', 'frame', 'status'].forEach(function (kind) {
      events.addEventListener(kind, function (e) { handle(kind, e.data); });
    });
    events.onerror = function () { handle('lost', ''); };
    view.transport = 'event stream';
  }
})();
