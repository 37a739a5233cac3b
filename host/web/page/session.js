/* ---------- session client ---------- */

var S = {
  ws: null,
  pc: null,
  ch: {},
  password: '',
  connected: false,
  authMsg: null,       // text of the last "auth_fail" of this attempt
  reauth: false,       // Connect re-authenticates on the open connection
  sid: null,
  udpPort: 21118,
  w: 0,
  h: 0,
  sound: store.get('zelk_sound') !== '0',
  cursor: null
};

function parseJson(text) {
  if (typeof text !== 'string') return null;
  try {
    var v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (e) {
    return null;
  }
}

function channelOpen(name) {
  var c = S.ch[name];
  return !!c && c.readyState === 'open';
}

function sendOn(name, obj) {
  if (!channelOpen(name)) return false;
  try { S.ch[name].send(JSON.stringify(obj)); return true; } catch (e) { return false; }
}

function sendCtl(obj) { return sendOn('control', obj); }

// One input message; dropped unless a session runs and the input channel is open.
function send(obj) {
  if (!S.connected) return;
  sendOn('input', obj);
}

function sendSignal(obj) {
  var ws = S.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  ws.send(JSON.stringify(MODE === 'server' ? { t: 'signal', sid: S.sid, data: obj } : obj));
}

function peerDead(pc) {
  return !pc || pc.connectionState === 'failed' || pc.connectionState === 'closed';
}

function onConnectPressed() {
  if ($('connect').disabled) return;
  if (S.reauth && S.pc) reauthenticate(); else start();
}

function start() {
  S.password = $('pw').value;
  S.authMsg = null;
  S.reauth = false;
  var digits = $('rid').value.replace(/\D/g, '');
  if (MODE === 'server' && digits.length < 9) {
    msg(t('need_id'), 'error');
    $('rid').focus();
    return;
  }
  if (!S.password) {
    msg(t('need_pw'), 'error');
    $('pw').focus();
    return;
  }
  msg(t('connecting'), 'info', true);
  $('connect').disabled = true;
  S.w = 0;
  S.h = 0;
  S.cursor = null;
  S.sid = null;
  var ws;
  try {
    ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  } catch (e) {
    fail(t('failed'));
    return;
  }
  S.ws = ws;
  ws.onopen = function () {
    if (MODE === 'server') ws.send(JSON.stringify({ t: 'connect', target: digits }));
  };
  ws.onmessage = function (ev) {
    var m = parseJson(ev.data);
    if (!m) return;
    if (MODE === 'direct') { onSignal(m); return; }
    if (m.t === 'session') {
      S.sid = m.sid;
      createPeer(0, Array.isArray(m.ice) ? m.ice : []);
    } else if (m.t === 'signal') {
      if (m.sid === S.sid && m.data && typeof m.data === 'object') onSignal(m.data);
    } else if (m.t === 'peer_left') {
      if (!S.connected) fail(t('failed'));
    } else if (m.t === 'error') {
      fail(t(m.code === 'offline' || m.code === 'rate_limited' ? m.code : 'failed'));
    }
  };
  ws.onclose = function () {
    if (!S.connected) fail(t('failed'));
  };
  ws.onerror = function () { fail(t('failed')); };
}

function reauthenticate() {
  if (!$('pw').value) {
    msg(t('need_pw'), 'error');
    $('pw').focus();
    return;
  }
  S.password = $('pw').value;
  S.authMsg = null;
  S.reauth = false;
  msg(t('connecting'), 'info', true);
  $('connect').disabled = true;
  sendCtl({ t: 'hello' });
}

function createPeer(udpPort, iceServers) {
  if (S.pc) return;
  S.udpPort = typeof udpPort === 'number' && udpPort > 0 ? udpPort : 21118;
  var pc;
  try {
    pc = new RTCPeerConnection({ iceServers: iceServers || [] });
  } catch (e) {
    fail(t('failed'));
    return;
  }
  S.pc = pc;
  var vt = pc.addTransceiver('video', { direction: 'recvonly' });
  try {
    var caps = RTCRtpReceiver.getCapabilities('video');
    var h264 = (caps && caps.codecs || []).filter(function (c) {
      return String(c.mimeType).toLowerCase() === 'video/h264';
    });
    if (h264.length) vt.setCodecPreferences(h264);
  } catch (e) { /* the browser's default codec list stays */ }
  pc.addTransceiver('audio', { direction: 'recvonly' });
  ['control', 'input', 'clipboard', 'file'].forEach(function (label) {
    S.ch[label] = pc.createDataChannel(label);
  });
  pc.onicecandidate = function (e) {
    if (e.candidate) sendSignal({ type: 'candidate', candidate: e.candidate.toJSON() });
  };
  pc.ontrack = function (e) { if (S.pc === pc) onTrack(e); };
  pc.onconnectionstatechange = function () {
    if (S.pc === pc && peerDead(pc)) fail(t(S.connected ? 'closed' : 'failed'));
  };
  S.ch.control.onopen = function () { if (S.pc === pc) sendCtl({ t: 'hello' }); };
  S.ch.control.onmessage = function (e) { if (S.pc === pc) onControl(e.data); };
  S.ch.clipboard.onmessage = function (e) {
    var m = parseJson(e.data);
    if (S.pc !== pc || !m || m.t !== 'text' || typeof m.s !== 'string') return;
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(m.s).catch(function () { /* refused: nothing to do */ });
    }
  };
  pc.createOffer().then(function (offer) {
    return pc.setLocalDescription(offer);
  }).then(function () {
    if (S.pc === pc) sendSignal({ type: 'offer', sdp: pc.localDescription.sdp });
  }).catch(function () {
    if (S.pc === pc) fail(t('failed'));
  });
}

function onTrack(e) {
  var r = e.receiver;
  if (r) {
    try { r.playoutDelayHint = 0; } catch (x) { /* not offered by this browser */ }
    try { r.jitterBufferTarget = 0; } catch (x) { /* not offered by this browser */ }
  }
  if (e.track.kind === 'audio') {
    var a = $('audio');
    a.srcObject = new MediaStream([e.track]);
    a.muted = !S.sound;
    var p = a.play();
    if (p && p.catch) {
      p.catch(function () { if (S.sound) toast(t('sound_blocked'), 'warning'); });
    }
  } else if (e.track.kind === 'video') {
    var v = $('video');
    v.srcObject = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
    var q = v.play();
    if (q && q.catch) q.catch(function () { /* muted video; it starts when the browser allows */ });
  }
}

function onSignal(m) {
  var pc = S.pc;
  if (m.type === 'hello') {
    createPeer(m.udp_port, []);
  } else if (m.type === 'answer') {
    if (!pc || typeof m.sdp !== 'string') return;
    pc.setRemoteDescription({ type: 'answer', sdp: m.sdp }).then(function () {
      if (S.pc === pc && MODE === 'direct') addHostCandidate(pc);
    }).catch(function () {
      if (S.pc === pc) fail(t('failed'));
    });
  } else if (m.type === 'candidate') {
    if (!pc || !m.candidate || typeof m.candidate !== 'object') return;
    pc.addIceCandidate(m.candidate).catch(function (e) { console.warn('ICE candidate refused', e); });
  } else if (m.type === 'bye') {
    fail(t(m.reason === 'busy' ? 'busy' : (S.connected ? 'closed' : 'failed')));
  }
}

// The host's own address, as the browser reached it, in case the host's candidates are behind address
// translation or on this machine.
function addHostCandidate(pc) {
  var host = location.hostname.replace(/^\[|\]$/g, '');
  if (!(/^[0-9.]+$/.test(host) || host.indexOf(':') >= 0 || host === 'localhost')) return;
  var addr = host === 'localhost' ? '127.0.0.1' : host;
  pc.addIceCandidate({
    candidate: 'candidate:9 1 udp 2122260223 ' + addr + ' ' + S.udpPort + ' typ host',
    sdpMid: '0',
    sdpMLineIndex: 0
  }).catch(function (e) { console.warn('host candidate refused', e); });
}

function answerChallenge(m) {
  var pc = S.pc;
  if (!pc) return;
  var iter = m.iter;
  if (typeof iter !== 'number' || Math.floor(iter) !== iter || iter < MIN_ITER || iter > MAX_ITER ||
      !b64decode(m.salt) || !b64decode(m.nonce)) {
    // Nothing would follow: the host waits for a proof that never comes. End the attempt now.
    console.warn('challenge refused');
    fail(t('failed'));
    return;
  }
  var offerFp = sdpFingerprint(pc.localDescription && pc.localDescription.sdp);
  var answerFp = sdpFingerprint(pc.remoteDescription && pc.remoteDescription.sdp);
  proof(S.password, m.salt, m.nonce, iter, offerFp, answerFp).then(function (p) {
    if (S.pc === pc) sendCtl({ t: 'auth', proof: p, name: 'Web' });
  }).catch(function (e) { console.warn('proof failed', e); });
}

function onControl(text) {
  var m = parseJson(text);
  if (!m) return;
  switch (m.t) {
    case 'auth_challenge':
      answerChallenge(m);
      break;
    case 'waiting_approval':
      msg(t('approval'), 'info', true);
      break;
    case 'auth_ok':
      onAuthOk(m);
      break;
    case 'auth_fail':
      if (m.reason === 'rejected') S.authMsg = t('rejected');
      else if (typeof m.retry_after === 'number' && m.retry_after > 1) S.authMsg = t('wait', { s: m.retry_after });
      else S.authMsg = t('wrong');
      msg(S.authMsg, 'error');
      S.reauth = true;
      $('connect').disabled = false;
      break;
    case 'sas_result':
      if (!m.ok) toast(t('sas'), 'warning');
      break;
    case 'video':
      S.w = Number(m.w) || 0;
      S.h = Number(m.h) || 0;
      fillMonitors(m.monitors, m.monitor);
      break;
    case 'cursor':
      if (typeof m.x === 'number' && typeof m.y === 'number') S.cursor = { x: m.x, y: m.y };
      break;
    case 'file_saved':
      toast(t('file_saved', { n: String(m.name) }), 'success');
      break;
    case 'file_failed':
      toast(t('file_failed'), 'error');
      break;
    case 'closed':
      fail(t('closed'));
      break;
  }
}

function onAuthOk(m) {
  if (S.connected) return;
  var pc = S.pc;
  keyframeLoop(pc);
  pingLoop(pc);
  S.connected = true;
  S.reauth = false;
  S.authMsg = null;
  msg('');
  showSession(true);
  fillMonitors(m.monitors, 0);
  setQuality($('qsel').value);
  sendCtl({ t: 'audio', on: S.sound });
  $('audio').muted = !S.sound;
  $('video').focus();
  statsLoop();
}

// The first key frame may be lost and the picture would never start: ask again until it shows.
function keyframeLoop(pc) {
  var n = 0;
  var id = setInterval(function () {
    if (!S.pc || S.pc !== pc || peerDead(pc) || $('video').videoWidth > 0) { clearInterval(id); return; }
    n++;
    if (n <= 10 || n % 3 === 0) sendCtl({ t: 'keyframe' });
  }, 1000);
}

// The host ends a session whose pings stop, so a closed tab ends the host's session.
function pingLoop(pc) {
  var id = setInterval(function () {
    if (!S.pc || S.pc !== pc || peerDead(pc)) { clearInterval(id); return; }
    sendCtl({ t: 'ping', ts: Date.now() });
  }, 5000);
}

function statsLoop() {
  var pc = S.pc, prev = null, videoPart = '';
  function round() {
    if (!S.connected || !S.pc || S.pc !== pc) return;
    pc.getStats().then(function (report) {
      var rtt = null;
      report.forEach(function (s) {
        if (s.type === 'candidate-pair' && s.nominated && typeof s.currentRoundTripTime === 'number') {
          rtt = Math.round(s.currentRoundTripTime * 1000);
        } else if (s.type === 'inbound-rtp' && (s.kind || s.mediaType) === 'video') {
          var rate = 0;
          if (prev && s.timestamp > prev.ts) {
            rate = Math.round((s.bytesReceived - prev.bytes) * 8 / (s.timestamp - prev.ts));
          }
          prev = { ts: s.timestamp, bytes: s.bytesReceived };
          videoPart = (s.framesPerSecond || 0) + ' fps \u00B7 ' + rate + ' kbps';
        }
      });
      $('stats').textContent = videoPart + (rtt !== null ? ' \u00B7 ' + rtt + ' ms' : '');
    }).catch(function () { /* no report this round */ }).then(function () {
      setTimeout(round, 1000);
    });
  }
  round();
}

