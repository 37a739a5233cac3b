'use strict';
// A stand-in for the host in direct mode: serves the page on 127.0.0.1, greets every "/ws" socket with
// "hello", answers the offer, and plays the host's side of the control channel behind the fake peer
// connection of fake_rtc.js. Proofs are checked with node's own crypto and the host's domain label.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const SOURCE_DIR = process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../../..');
const { WebSocketServer } = require(path.join(SOURCE_DIR, 'tests/node/node_modules/ws'));

const PAGE_FILE = require(path.join(SOURCE_DIR, 'tests/e2e/lib')).VIEWER_PAGE;
const DOMAIN_LABEL = (() => {
  const header = fs.readFileSync(path.join(SOURCE_DIR, 'common/include/zelk/auth_proof.hpp'), 'utf8');
  return header.match(/kDomainLabel\s*=\s*"([^"]*)"/)[1];
})();

const ANSWER_FP = 'sha-256 0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:01:23:45:67:89:AB:CD:EF:FE:DC:BA:98:76:54:32:10';

function sdpFingerprint(sdp) {
  const line = String(sdp).split(/\r?\n/).find((l) => l.startsWith('a=fingerprint:'));
  return line ? line.slice(14) : '';
}

function normalize(fp) {
  return fp.trim().replace(/[a-z]/g, (c) => c.toUpperCase());
}

function expectedProof(password, salt, iter, nonce, offerFp, answerFp) {
  const key = crypto.pbkdf2Sync(Buffer.from(password, 'utf8'), salt, iter, 32, 'sha256');
  const msg = Buffer.concat([Buffer.from(DOMAIN_LABEL, 'ascii'), nonce, Buffer.from(normalize(offerFp)),
    Buffer.from(normalize(answerFp))]);
  return crypto.createHmac('sha256', key).update(msg).digest('base64');
}

const MONITORS = [
  { height: 1080, index: 0, left: 0, name: '\\\\.\\DISPLAY1', primary: true, top: 0, width: 1920 },
];

class FakeHost {
  constructor() {
    this.reset();
  }

  // Back to a host that has seen nothing; open sockets are dropped.
  reset() {
    for (const ws of this.sockets || []) ws.terminate();
    this.mode = 'direct';
    this.password = 'k7m2pqrs';
    this.salt = crypto.randomBytes(16);
    this.iter = 60000;
    this.udpPort = 21118;        // what "hello" carries; undefined leaves the key out
    this.monitors = MONITORS;
    this.autoAuth = true;        // answer "auth" with auth_ok or auth_fail by itself
    this.failReply = () => ({ t: 'auth_fail', retry_after: 0, attempts: this.failures });
    this.onSocket = null;        // (ws) => true to take over the socket after the greeting
    this.sockets = [];
    this.signals = [];           // everything the page sent on "/ws"
    this.log = [];               // everything the page sent on its data channels: {label, ...message}
    this.failures = 0;
    this.challenges = [];        // nonces handed out, newest last
    this.helloChallenge = {};    // fields that replace those of the challenge answering "hello"
    this.page = null;
    this.pcId = null;
    this.offerSdp = '';
  }

  async start() {
    this.server = http.createServer((req, res) => {
      if (req.method === 'GET' && req.url.split('?')[0] === '/') {
        const body = fs.readFileSync(PAGE_FILE, 'utf8').replace('__ZELK_MODE__', this.mode);
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        res.end(body);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    this.wss = new WebSocketServer({ server: this.server, path: '/ws' });
    this.wss.on('connection', (ws) => this.accept(ws));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  async stop() {
    this.reset();
    this.wss.close();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  accept(ws) {
    this.sockets.push(ws);
    const hello = { host: 'PC', type: 'hello', version: '1.0.3' };
    if (this.udpPort !== undefined) hello.udp_port = this.udpPort;
    ws.send(JSON.stringify(hello));
    if (this.onSocket && this.onSocket(ws)) return;
    ws.on('message', (data) => {
      let m;
      try { m = JSON.parse(String(data)); } catch (e) { return; }
      this.signals.push(m);
      if (m.type === 'offer') {
        this.offerSdp = m.sdp;
        const sdp = `v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:${ANSWER_FP}\r\n`;
        ws.send(JSON.stringify({ type: 'answer', sdp }));
      }
    });
  }

  // Binding target of the fake peer connection: one message on one data channel.
  fromPage(page, pcId, label, text) {
    if (label === 'flush') return;
    this.page = page;
    this.pcId = pcId;
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    this.log.push({ label, ...m });
    if (label !== 'control') return;
    if (m.t === 'hello') {
      this.challenge(this.helloChallenge);
    } else if (m.t === 'auth' && this.autoAuth) {
      if (this.proofIsRight(m.proof)) {
        this.toPage('control', { host: 'PC', monitors: this.monitors, t: 'auth_ok', wol: [] });
      } else {
        this.failures++;
        this.toPage('control', this.failReply());
      }
    }
  }

  challenge(extra = {}) {
    const nonce = crypto.randomBytes(32);
    this.challenges.push(nonce);
    this.toPage('control', { host: 'PC', iter: this.iter, nonce: nonce.toString('base64'),
      salt: this.salt.toString('base64'), t: 'auth_challenge', version: '1.0.3', ...extra });
  }

  proofIsRight(proof) {
    const nonce = this.challenges[this.challenges.length - 1];
    return proof === expectedProof(this.password, this.salt, this.iter, nonce, sdpFingerprint(this.offerSdp),
      ANSWER_FP);
  }

  toPage(label, obj) {
    const args = [this.pcId, label, typeof obj === 'string' ? obj : JSON.stringify(obj)];
    return this.page.evaluate(([id, l, d]) => window.__zelkFake.deliver(id, l, d), args).catch(() => {});
  }

  sent(label, t) {
    return this.log.filter((m) => m.label === label && (t === undefined || m.t === t));
  }
}

module.exports = { FakeHost, DOMAIN_LABEL, ANSWER_FP, expectedProof, SOURCE_DIR };
