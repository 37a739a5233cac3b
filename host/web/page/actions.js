function setQuality(name) {
  if (!Object.prototype.hasOwnProperty.call(QUALITY, name)) name = 'balanced';
  var q = QUALITY[name];
  sendCtl({ t: 'quality', max_width: q.max_width, fps: q.fps, bitrate: q.bitrate });
  store.set('zelk_quality', name);
}

function toggleSound() {
  S.sound = !S.sound;
  store.set('zelk_sound', S.sound ? '1' : '0');
  var a = $('audio');
  a.muted = !S.sound;
  if (S.sound) {
    var p = a.play();
    if (p && p.catch) p.catch(function () { /* refused: the next press tries again */ });
  }
  sendCtl({ t: 'audio', on: S.sound });
  refreshSound();
  toast(t(S.sound ? 'sound_is_on' : 'sound_is_off'), 'info');
}

function refreshSound() {
  var b = $('sound');
  b.querySelector('use').setAttribute('href', S.sound ? '#i-sound' : '#i-mute');
  b.setAttribute('aria-pressed', S.sound ? 'true' : 'false');
  var tip = t(S.sound ? 'sound_off' : 'sound_on');
  b.title = tip;
  b.setAttribute('aria-label', tip);
}

function sendClipboard() {
  // Over plain HTTP from another computer the clipboard API is missing: the toast then asks for Ctrl+V,
  // which arrives as a paste event.
  if (!navigator.clipboard || !navigator.clipboard.readText) {
    toast(t('clip_empty'), 'warning');
    return;
  }
  navigator.clipboard.readText().then(function (text) {
    if (text && sendOn('clipboard', { t: 'text', s: text })) toast(t('clip_sent'), 'success');
    else toast(t('clip_empty'), 'warning');
  }, function () {
    toast(t('clip_empty'), 'warning');
  });
}

function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function sendFile(file) {
  var ch = S.ch.file;
  if (!ch || ch.readyState !== 'open') return Promise.resolve();
  var id = String(Date.now()) + Math.random().toString(16).slice(2, 6);
  toast(t('file_sending', { n: file.name }), 'info');
  ch.send(JSON.stringify({ t: 'file_start', id: id, name: file.name, size: file.size }));
  var off = 0;
  function next() {
    if (off >= file.size) {
      ch.send(JSON.stringify({ t: 'file_end', id: id }));
      return Promise.resolve();
    }
    if (ch.bufferedAmount > 1048576) return sleep(20).then(next);
    var piece = file.slice(off, off + 16384);
    off += 16384;
    return piece.arrayBuffer().then(function (buf) {
      ch.send(JSON.stringify({ t: 'file_chunk', id: id, data: b64encode(new Uint8Array(buf)) }));
      return next();
    });
  }
  return next();
}

var fileQueue = Promise.resolve();
function sendFiles(files) {
  Array.prototype.forEach.call(files, function (f) {
    fileQueue = fileQueue.then(function () { return sendFile(f); }).catch(function (e) {
      console.warn('file not sent', e);
    });
  });
}

function fail(text) {
  if (S.authMsg && !S.connected) text = S.authMsg;
  msg(text, 'error');
  $('connect').disabled = false;
  S.reauth = false;
  var pc = S.pc, ws = S.ws;
  S.pc = null;
  S.ws = null;
  S.ch = {};
  if (pc) {
    pc.onconnectionstatechange = null;
    try { pc.close(); } catch (e) { /* already closed */ }
  }
  if (ws) {
    ws.onclose = null;
    ws.onerror = null;
    ws.onmessage = null;
    try { ws.close(); } catch (e) { /* already closed */ }
  }
  if (S.connected) {
    S.connected = false;
    showSession(false);
    if (document.fullscreenElement && document.exitFullscreen) {
      document.exitFullscreen().catch(function () { /* left already */ });
    }
  }
}

function disconnect() {
  sendCtl({ t: 'bye' });
  fail('');
}

