/* ---------- base64, UTF-8 and the proof ---------- */

function b64encode(bytes) {
  var s = '';
  for (var i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

// Standard alphabet with the padding it needs, nothing else; null for anything that is not.
function b64decode(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 ||
      !/^[A-Za-z0-9+\/]*(?:[A-Za-z0-9+\/]{2}==|[A-Za-z0-9+\/]{3}=)?$/.test(text)) {
    return null;
  }
  var s;
  try { s = atob(text); } catch (e) { return null; }
  var out = new Uint8Array(s.length);
  for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function utf8(text) { return new TextEncoder().encode(text); }

function concatBytes(parts) {
  var n = 0, i;
  for (i = 0; i < parts.length; i++) n += parts[i].length;
  var out = new Uint8Array(n), off = 0;
  for (i = 0; i < parts.length; i++) { out.set(parts[i], off); off += parts[i].length; }
  return out;
}

// SHA-256, HMAC and PBKDF2 of our own for pages opened over plain HTTP from another computer, where the
// browser gives no Web Crypto. PBKDF2 keeps the HMAC's inner and outer states so that every round costs
// two compressions.
var SHA_K = new Int32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
]);
var SHA_IV = new Int32Array([
  0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
]);

// One 64-byte block: w[0..15] hold it as big-endian words; w[16..63] are scratch.
function shaCompress(h, w) {
  var i, a, b;
  for (i = 16; i < 64; i++) {
    a = w[i - 15]; b = w[i - 2];
    w[i] = (w[i - 16] + (((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3)) + w[i - 7] +
            (((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10))) | 0;
  }
  var A = h[0], B = h[1], C = h[2], D = h[3], E = h[4], F = h[5], G = h[6], H = h[7], t1, t2;
  for (i = 0; i < 64; i++) {
    t1 = (H + (((E >>> 6) | (E << 26)) ^ ((E >>> 11) | (E << 21)) ^ ((E >>> 25) | (E << 7))) +
          ((E & F) ^ (~E & G)) + SHA_K[i] + w[i]) | 0;
    t2 = ((((A >>> 2) | (A << 30)) ^ ((A >>> 13) | (A << 19)) ^ ((A >>> 22) | (A << 10))) +
          ((A & B) ^ (A & C) ^ (B & C))) | 0;
    H = G; G = F; F = E; E = (D + t1) | 0; D = C; C = B; B = A; A = (t1 + t2) | 0;
  }
  h[0] = (h[0] + A) | 0; h[1] = (h[1] + B) | 0; h[2] = (h[2] + C) | 0; h[3] = (h[3] + D) | 0;
  h[4] = (h[4] + E) | 0; h[5] = (h[5] + F) | 0; h[6] = (h[6] + G) | 0; h[7] = (h[7] + H) | 0;
}

// Finishes a hash whose state already absorbed `prefixLen` bytes (a multiple of 64) with `data`.
function shaFinish(state, prefixLen, data) {
  var h = new Int32Array(state), w = new Int32Array(64);
  var padLen = ((data.length + 9 + 63) >> 6) << 6;
  var buf = new Uint8Array(padLen);
  buf.set(data);
  buf[data.length] = 0x80;
  var bits = (prefixLen + data.length) * 8;
  var hi = Math.floor(bits / 0x100000000), lo = bits >>> 0;
  buf[padLen - 8] = hi >>> 24; buf[padLen - 7] = hi >>> 16; buf[padLen - 6] = hi >>> 8; buf[padLen - 5] = hi;
  buf[padLen - 4] = lo >>> 24; buf[padLen - 3] = lo >>> 16; buf[padLen - 2] = lo >>> 8; buf[padLen - 1] = lo;
  for (var off = 0; off < padLen; off += 64) {
    for (var j = 0; j < 16; j++) {
      var p = off + j * 4;
      w[j] = (buf[p] << 24) | (buf[p + 1] << 16) | (buf[p + 2] << 8) | buf[p + 3];
    }
    shaCompress(h, w);
  }
  return h;
}

function wordsToBytes(h) {
  var out = new Uint8Array(h.length * 4);
  for (var i = 0; i < h.length; i++) {
    out[i * 4] = h[i] >>> 24; out[i * 4 + 1] = h[i] >>> 16; out[i * 4 + 2] = h[i] >>> 8; out[i * 4 + 3] = h[i];
  }
  return out;
}

function hmacStates(key) {
  if (key.length > 64) key = wordsToBytes(shaFinish(SHA_IV, 0, key));
  var pad = new Uint8Array(64), w = new Int32Array(64);
  pad.set(key);
  var st = { i: new Int32Array(SHA_IV), o: new Int32Array(SHA_IV) };
  [[0x36, st.i], [0x5c, st.o]].forEach(function (x) {
    for (var j = 0; j < 16; j++) {
      var p = j * 4;
      w[j] = ((pad[p] ^ x[0]) << 24) | ((pad[p + 1] ^ x[0]) << 16) | ((pad[p + 2] ^ x[0]) << 8) | (pad[p + 3] ^ x[0]);
    }
    shaCompress(x[1], w);
  });
  return st;
}

function hmacWords(st, data) {
  return shaFinish(st.o, 64, wordsToBytes(shaFinish(st.i, 64, data)));
}

function jsHmacSha256(key, data) { return wordsToBytes(hmacWords(hmacStates(key), data)); }

// One 32-byte block of PBKDF2-HMAC-SHA256.
function jsPbkdf2Sha256(password, salt, iter) {
  var st = hmacStates(password);
  var first = new Uint8Array(salt.length + 4);
  first.set(salt);
  first[salt.length + 3] = 1;
  var u = hmacWords(st, first), acc = new Int32Array(u), w = new Int32Array(64), h = new Int32Array(8), j;
  for (var n = 1; n < iter; n++) {
    // U is 32 bytes, so each HMAC half is one block: 32 bytes, the 0x80 marker and the length 96 * 8.
    h.set(st.i);
    for (j = 0; j < 8; j++) w[j] = u[j];
    w[8] = 0x80000000 | 0; w[9] = 0; w[10] = 0; w[11] = 0; w[12] = 0; w[13] = 0; w[14] = 0; w[15] = 768;
    shaCompress(h, w);
    for (j = 0; j < 8; j++) w[j] = h[j];
    w[8] = 0x80000000 | 0; w[9] = 0; w[10] = 0; w[11] = 0; w[12] = 0; w[13] = 0; w[14] = 0; w[15] = 768;
    u.set(st.o);
    shaCompress(u, w);
    for (j = 0; j < 8; j++) acc[j] ^= u[j];
  }
  return wordsToBytes(acc);
}

function subtleCrypto() {
  return window.crypto && window.crypto.subtle ? window.crypto.subtle : null;
}

function pbkdf2Sha256(password, salt, iter) {
  var s = subtleCrypto();
  if (!s) return Promise.resolve().then(function () { return jsPbkdf2Sha256(password, salt, iter); });
  return s.importKey('raw', password, 'PBKDF2', false, ['deriveBits']).then(function (k) {
    return s.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: iter }, k, 256);
  }).then(function (bits) { return new Uint8Array(bits); });
}

function hmacSha256(key, data) {
  var s = subtleCrypto();
  if (!s) return Promise.resolve(jsHmacSha256(key, data));
  return s.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']).then(function (k) {
    return s.sign('HMAC', k, data);
  }).then(function (sig) { return new Uint8Array(sig); });
}

// The value of the first "a=fingerprint:" line, as it stands; the empty text when there is none.
function sdpFingerprint(sdp) {
  var lines = String(sdp || '').split(/\r?\n/);
  for (var i = 0; i < lines.length; i++) {
    if (lines[i].indexOf('a=fingerprint:') === 0) return lines[i].slice(14);
  }
  return '';
}

// Only a-z is upper-cased, as the host does, so both sides hash the same bytes.
function normalizeFingerprint(fp) {
  return String(fp).trim().replace(/[a-z]+/g, function (s) { return s.toUpperCase(); });
}

function proof(password, saltB64, nonceB64, iter, offerFp, answerFp) {
  var salt = b64decode(saltB64), nonce = b64decode(nonceB64);
  if (!salt || !nonce) return Promise.reject(new Error('invalid base64'));
  return pbkdf2Sha256(utf8(password), salt, iter).then(function (key) {
    var m = concatBytes([utf8(AUTH_LABEL), nonce, utf8(normalizeFingerprint(offerFp)),
                         utf8(normalizeFingerprint(answerFp))]);
    return hmacSha256(key, m);
  }).then(b64encode);
}

