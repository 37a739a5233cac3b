'use strict';
// Injected before the page's own script: a peer connection whose data channels talk to the fake host
// through the binding __zelkHostRecv, and whose SDP, candidates, state and statistics the test drives.
// It uses no timers, so tests that install a fake clock keep full control of time.
module.exports = function installFakeRtc() {
  const fake = { pcs: [], nextId: 1, stats: {},
    offerFp: 'sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3B:07:F4:3F:9D:55:B1:E3:0F:D5:08:1F' };
  window.__zelkFake = fake;
  const later = (fn) => Promise.resolve().then(fn);
  // A task, not a microtask, and not a timer that a fake clock would hold back: gathered candidates come
  // after setLocalDescription has resolved, as in a real browser.
  const task = (fn) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); fn(); };
    ch.port2.postMessage(0);
  };

  class FakeChannel extends EventTarget {
    constructor(pc, label) {
      super();
      this.pc = pc; this.label = label; this.readyState = 'connecting'; this.bufferedAmount = 0;
      this.onopen = null; this.onmessage = null; this.onclose = null;
    }
    send(data) {
      if (this.readyState !== 'open') throw new DOMException('channel not open', 'InvalidStateError');
      window.__zelkHostRecv(this.pc.id, this.label, String(data));
    }
    close() { this.readyState = 'closed'; }
    _fire(type, init) {
      const e = type === 'message' ? new MessageEvent('message', init) : new Event(type);
      this.dispatchEvent(e);
      if (this['on' + type]) this['on' + type](e);
    }
  }

  class FakePeerConnection extends EventTarget {
    constructor(config) {
      super();
      this.id = fake.nextId++; this.config = config; this.connectionState = 'new';
      this.localDescription = null; this.remoteDescription = null;
      this.transceivers = []; this.channels = {}; this.channelOrder = []; this.remoteCandidates = [];
      this.onicecandidate = null; this.ontrack = null; this.onconnectionstatechange = null;
      fake.pcs.push(this);
    }
    addTransceiver(kind, init) {
      const tr = { kind, direction: init && init.direction, prefs: null, receiver: {},
        setCodecPreferences(codecs) { this.prefs = codecs.map((c) => c.mimeType); } };
      this.transceivers.push(tr);
      return tr;
    }
    createDataChannel(label, options) {
      const c = new FakeChannel(this, label);
      c.options = options;
      this.channels[label] = c;
      this.channelOrder.push(label);
      return c;
    }
    async createOffer() {
      return { type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:' +
        fake.offerFp + '\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n' };
    }
    async setLocalDescription(d) {
      this.localDescription = { type: d.type, sdp: d.sdp };
      const c = { candidate: 'candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host', sdpMid: '0',
        sdpMLineIndex: 0, usernameFragment: 'u1' };
      task(() => {
        if (this.onicecandidate) this.onicecandidate({ candidate: { ...c, toJSON: () => ({ ...c }) } });
        if (this.onicecandidate) this.onicecandidate({ candidate: null });
      });
    }
    async setRemoteDescription(d) {
      this.remoteDescription = { type: d.type, sdp: d.sdp };
      later(() => {
        this._state('connected');
        for (const label of this.channelOrder) {
          this.channels[label].readyState = 'open';
          this.channels[label]._fire('open');
        }
      });
    }
    async addIceCandidate(c) { this.remoteCandidates.push(JSON.parse(JSON.stringify(c))); }
    async getStats() { return new Map(Object.entries(fake.stats)); }
    close() {
      this.connectionState = 'closed';
      for (const label of this.channelOrder) this.channels[label].readyState = 'closed';
    }
    _state(s) {
      this.connectionState = s;
      if (this.onconnectionstatechange) this.onconnectionstatechange(new Event('connectionstatechange'));
    }
  }

  window.RTCPeerConnection = FakePeerConnection;
  fake.last = () => fake.pcs[fake.pcs.length - 1];
  fake.deliver = (id, label, data) => {
    const pc = fake.pcs.find((p) => p.id === id);
    const c = pc && pc.channels[label];
    if (c && c.readyState === 'open') c._fire('message', { data });
  };
  // A real decoded picture for the video element: a canvas stream stands in for the host's track.
  fake.videoTrack = () => {
    const canvas = document.createElement('canvas');
    canvas.width = 64; canvas.height = 48;
    const g = canvas.getContext('2d');
    g.fillStyle = '#3a6'; g.fillRect(0, 0, 64, 48);
    const stream = canvas.captureStream();
    const track = stream.getVideoTracks()[0];
    fake.last().ontrack({ track, streams: [stream], receiver: {} });
    g.fillStyle = '#a63'; g.fillRect(0, 0, 32, 24);
  };
  fake.audioTrack = () => {
    const dest = new AudioContext().createMediaStreamDestination();
    const receiver = {};
    fake.last().ontrack({ track: dest.stream.getAudioTracks()[0], streams: [dest.stream], receiver });
    return receiver;
  };
};
