/* ---------- texts and screens ---------- */

var lang = (function () {
  var l = store.get('zelk_lang');
  if (!l) l = ((navigator.language || '') + '').slice(0, 2).toLowerCase() || 'tr';
  return I18N[l] ? l : 'en';
})();

function t(key, vals) {
  var s = I18N[lang] && Object.prototype.hasOwnProperty.call(I18N[lang], key) ? I18N[lang][key] : key;
  return s.replace(/\{(\w+)\}/g, function (all, name) {
    return vals && Object.prototype.hasOwnProperty.call(vals, name) ? String(vals[name]) : all;
  });
}

function applyLang() {
  document.documentElement.lang = lang;
  $('lang').value = lang;
  $('subtitle').textContent = t(MODE === 'server' ? 'subtitle_server' : 'subtitle');
  var els = document.querySelectorAll('[data-i18n]');
  for (var i = 0; i < els.length; i++) els[i].textContent = t(els[i].getAttribute('data-i18n'));
  var tips = document.querySelectorAll('[data-tip]');
  for (i = 0; i < tips.length; i++) {
    var s = t(tips[i].getAttribute('data-tip'));
    tips[i].title = s;
    tips[i].setAttribute('aria-label', s);
  }
  refreshSound();
  refreshTheme();
}

function msg(text, kind, busy) {
  var el = $('status');
  el.textContent = '';
  el.className = text ? (kind || 'info') : '';
  if (!text) return;
  if (busy) {
    var sp = document.createElement('span');
    sp.className = 'spin';
    sp.setAttribute('aria-hidden', 'true');
    el.appendChild(sp);
  }
  var tx = document.createElement('span');
  tx.textContent = text;
  el.appendChild(tx);
}

var toastTimer = null;
function toast(text, kind) {
  var el = $('toast');
  kind = kind || 'info';
  el.setAttribute('data-kind', kind);
  el.querySelector('.txt').textContent = text;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { el.hidden = true; }, kind === 'info' ? 3000 : 5000);
}

function fillMonitors(list, chosen) {
  var sel = $('monsel');
  sel.textContent = '';
  if (!Array.isArray(list)) list = [];
  list.forEach(function (m) {
    if (!m || typeof m !== 'object') return;
    var idx = Number(m.index);
    if (!isFinite(idx)) return;
    var o = document.createElement('option');
    o.value = String(idx);
    o.textContent = t('monitor') + ' ' + (idx + 1) + ' (' + Number(m.width) + '\u00D7' + Number(m.height) + ')';
    sel.appendChild(o);
  });
  sel.value = String(chosen);
  sel.hidden = sel.options.length <= 1;
}

function showSession(on) {
  $('login').hidden = on;
  $('session').hidden = !on;
}

/* ---------- theme ---------- */

var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function effectiveTheme() {
  var set = document.documentElement.getAttribute('data-theme');
  if (set === 'light' || set === 'dark') return set;
  return darkQuery && darkQuery.matches ? 'dark' : 'light';
}

function refreshTheme() {
  var dark = effectiveTheme() === 'dark';
  var b = $('theme');
  b.querySelector('use').setAttribute('href', dark ? '#i-sun' : '#i-moon');
  var tip = t(dark ? 'theme_light' : 'theme_dark');
  b.title = tip;
  b.setAttribute('aria-label', tip);
}

