/* ---------- wiring ---------- */

function init() {
  if (MODE === 'server') {
    $('idrow').hidden = false;
    var id = new URLSearchParams(location.search).get('id');
    if (id !== null) $('rid').value = id;
  }
  var stored = store.get('zelk_theme');
  if (stored === 'light' || stored === 'dark') document.documentElement.setAttribute('data-theme', stored);
  if (darkQuery) {
    var follow = function () { refreshTheme(); };
    if (darkQuery.addEventListener) darkQuery.addEventListener('change', follow);
    else if (darkQuery.addListener) darkQuery.addListener(follow);
  }
  var q = store.get('zelk_quality');
  $('qsel').value = Object.prototype.hasOwnProperty.call(QUALITY, q) ? q : 'balanced';
  applyLang();

  $('theme').addEventListener('click', function () {
    var next = effectiveTheme() === 'dark' ? 'light' : 'dark';
    document.documentElement.setAttribute('data-theme', next);
    store.set('zelk_theme', next);
    refreshTheme();
  });
  $('lang').addEventListener('change', function () {
    lang = I18N[this.value] ? this.value : 'en';
    store.set('zelk_lang', lang);
    applyLang();
  });
  $('rid').addEventListener('input', function () {
    var d = this.value.replace(/\D/g, '').slice(0, 9);
    this.value = d.replace(/(\d{3})(?=\d)/g, '$1 ');
  });
  $('rid').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); $('pw').focus(); }
  });
  $('pw').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); onConnectPressed(); }
  });
  $('connect').addEventListener('click', onConnectPressed);

  $('disc').addEventListener('click', disconnect);
  $('monsel').addEventListener('change', function () { sendCtl({ t: 'monitor', index: Number(this.value) }); });
  $('qsel').addEventListener('change', function () { setQuality(this.value); });
  $('sound').addEventListener('click', toggleSound);
  $('sendfile').addEventListener('click', function () { $('filepick').click(); });
  $('filepick').addEventListener('change', function () {
    var files = Array.prototype.slice.call(this.files || []);
    this.value = '';
    sendFiles(files);
  });
  $('sendclip').addEventListener('click', sendClipboard);
  $('sas').addEventListener('click', function () { sendCtl({ t: 'sas' }); });
  $('full').addEventListener('click', function () {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(function () { /* left already */ });
    } else if ($('session').requestFullscreen) {
      $('session').requestFullscreen().catch(function () { /* not allowed here */ });
    }
  });
  $('statsbtn').addEventListener('click', function () {
    var open = $('stats').hidden;
    $('stats').hidden = !open;
    this.setAttribute('aria-pressed', open ? 'true' : 'false');
  });
  $('hidebar').addEventListener('click', function () {
    $('toolbar').classList.add('hidden');
    $('showbar').hidden = false;
    $('video').focus();
  });
  $('showbar').addEventListener('click', function () {
    $('toolbar').classList.remove('hidden');
    $('showbar').hidden = true;
  });

  // Only once the host has accepted the proof: before that a paste is often the password itself, typed
  // into the login field, and the host is not yet proven to be the one the user meant.
  document.addEventListener('paste', function (e) {
    var text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (text && S.connected) sendOn('clipboard', { t: 'text', s: text });
  });
  document.addEventListener('dragover', function (e) {
    if (!S.connected) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', function (e) {
    if (!S.connected) return;
    e.preventDefault();
    if (e.dataTransfer && e.dataTransfer.files) sendFiles(e.dataTransfer.files);
  });

  bindInput();
  $('pw').focus();
}

init();
