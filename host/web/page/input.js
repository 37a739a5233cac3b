/* ---------- input mapping ---------- */

var BTN = { 0: 0, 1: 2, 2: 1, 3: 3, 4: 4 };
var heldKeys = new Set();
var lastMove = -Infinity;

function clamp01(v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

// The picture is letterboxed inside the element; a point on a black bar maps to the nearest edge.
function mapPos(px, py) {
  var v = $('video'), r = v.getBoundingClientRect();
  var w = S.w, h = S.h;
  if (!(w > 0 && h > 0)) { w = v.videoWidth; h = v.videoHeight; }
  if (!(w > 0 && h > 0)) { w = r.width; h = r.height; }
  var s = Math.min(r.width / w, r.height / h);
  var cw = w * s, ch = h * s;
  var ox = r.left + (r.width - cw) / 2, oy = r.top + (r.height - ch) / 2;
  return { x: clamp01((px - ox) / cw), y: clamp01((py - oy) / ch) };
}

function sendButton(b, down, p) { send({ t: 'mb', b: b, down: down, x: p.x, y: p.y }); }
function sendClick(b, p) { sendButton(b, true, p); sendButton(b, false, p); }

function showRing(cx, cy) {
  var ring = $('ring'), r = $('session').getBoundingClientRect();
  ring.style.left = (cx - r.left) + 'px';
  ring.style.top = (cy - r.top) + 'px';
  ring.hidden = false;
}

var touch = {
  fingers: new Map(), start: 0, moved: 0, most: 0, lastTapEnd: -Infinity, holding: false, armed: false,
  timer: null, longFired: false, acc: 0, prevMean: null
};

function touchDown(e) {
  var T = touch;
  try { $('video').setPointerCapture(e.pointerId); } catch (x) { /* pointer already gone */ }
  T.fingers.set(e.pointerId, { x: e.clientX, y: e.clientY });
  if (T.fingers.size === 1) {
    var now = performance.now();
    T.start = now;
    T.moved = 0;
    T.most = 1;
    T.longFired = false;
    T.armed = now - T.lastTapEnd < 300;
    var p = mapPos(e.clientX, e.clientY);
    send({ t: 'mm', x: p.x, y: p.y });
    showRing(e.clientX, e.clientY);
    clearTimeout(T.timer);
    T.timer = setTimeout(function () {
      T.timer = null;
      if (T.fingers.size !== 1 || T.moved > 12) return;
      T.longFired = true;
      if (T.armed) {
        T.holding = true;
        sendButton(0, true, p);
      } else {
        sendClick(1, p);
        try { if (navigator.vibrate) navigator.vibrate(20); } catch (x) { /* no vibration here */ }
      }
    }, 550);
  } else {
    T.most = Math.max(T.most, T.fingers.size);
    clearTimeout(T.timer);
    T.timer = null;
    T.prevMean = null;
    if (T.holding) {
      T.holding = false;
      sendButton(0, false, S.cursor || { x: 0.5, y: 0.5 });
    }
  }
}

function touchMove(e) {
  var T = touch, f = T.fingers.get(e.pointerId);
  if (!f) return;
  T.moved += Math.hypot(e.clientX - f.x, e.clientY - f.y);
  f.x = e.clientX;
  f.y = e.clientY;
  if (T.fingers.size >= 2) {
    var sum = 0;
    T.fingers.forEach(function (g) { sum += g.y; });
    var mean = sum / T.fingers.size;
    if (T.prevMean !== null) {
      T.acc += (T.prevMean - mean) * 4;
      var step = Math.trunc(T.acc);
      if (step !== 0) {
        send({ t: 'wh', dx: 0, dy: -step });
        T.acc -= step;
      }
    }
    T.prevMean = mean;
    return;
  }
  var p = mapPos(e.clientX, e.clientY);
  if (T.armed && !T.holding && T.moved > 8) {
    T.holding = true;
    sendButton(0, true, p);
  }
  send({ t: 'mm', x: p.x, y: p.y });
  showRing(e.clientX, e.clientY);
}

function touchUp(e) {
  var T = touch;
  if (!T.fingers.delete(e.pointerId) || T.fingers.size > 0) return;
  clearTimeout(T.timer);
  T.timer = null;
  var now = performance.now();
  var p = mapPos(e.clientX, e.clientY);
  var quick = now - T.start < 350;
  if (T.holding) {
    T.holding = false;
    sendButton(0, false, p);
  } else if (T.most >= 2) {
    if (quick && T.moved < 30) sendClick(1, p);
  } else if (!T.longFired && T.moved < 12) {
    sendClick(0, p);
    T.lastTapEnd = now;
  }
  T.armed = false;
  T.acc = 0;
  T.prevMean = null;
}

function bindInput() {
  var v = $('video');
  v.addEventListener('pointerdown', function (e) {
    e.preventDefault();
    if (e.pointerType === 'touch') { touchDown(e); return; }
    v.focus();
    try { v.setPointerCapture(e.pointerId); } catch (x) { /* pointer already gone */ }
    sendButton(BTN.hasOwnProperty(e.button) ? BTN[e.button] : 0, true, mapPos(e.clientX, e.clientY));
  });
  v.addEventListener('pointermove', function (e) {
    if (e.pointerType === 'touch') { touchMove(e); return; }
    var now = performance.now();
    if (now - lastMove <= 8) return;
    lastMove = now;
    var p = mapPos(e.clientX, e.clientY);
    send({ t: 'mm', x: p.x, y: p.y });
  });
  v.addEventListener('pointerup', function (e) {
    e.preventDefault();
    if (e.pointerType === 'touch') { touchUp(e); return; }
    sendButton(BTN.hasOwnProperty(e.button) ? BTN[e.button] : 0, false, mapPos(e.clientX, e.clientY));
  });
  v.addEventListener('pointercancel', function (e) {
    if (e.pointerType === 'touch') touchUp(e);
  });
  v.addEventListener('contextmenu', function (e) { e.preventDefault(); });
  v.addEventListener('wheel', function (e) {
    e.preventDefault();
    var f = e.deltaMode === 1 ? 40 : 1;
    send({ t: 'wh', dx: Math.round(e.deltaX * f), dy: Math.round(e.deltaY * f) });
  }, { passive: false });
  v.addEventListener('keydown', function (e) {
    var hid = HID[e.code];
    if (hid === undefined) return;
    e.preventDefault();
    heldKeys.add(hid);
    send({ t: 'key', hid: hid, down: true });
  });
  v.addEventListener('keyup', function (e) {
    var hid = HID[e.code];
    if (hid === undefined) return;
    e.preventDefault();
    heldKeys.delete(hid);
    send({ t: 'key', hid: hid, down: false });
  });
  v.addEventListener('blur', function () {
    heldKeys.forEach(function (hid) { send({ t: 'key', hid: hid, down: false }); });
    heldKeys.clear();
  });
}

