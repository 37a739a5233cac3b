'use strict';
// The real host against Debian's chromium whose offer names a DTLS certificate other than the one the
// browser presents, as a party on the media path would leave the description while it ends DTLS with a
// certificate of its own. The page's local description is rewritten before anything reads it, so the
// offer it sends and the password proof it computes agree with the lie: only the certificate check can
// refuse it. The host refuses it and logs why; then an honest page on the same host logs in.
// Run under with-netns, with-xvfb and with-pulse; argument: the zelk-host binary.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  until, sleep, localApi, directHost, launchChromium, stepLogger, watchdog, reportFailure, cleanUp,
} = require('./lib');

const HOST_BIN = process.argv[2];
const HOST_ADDR = '198.51.100.1';  // the namespace's veth end, see with-netns
const DIRECT_PORT = 21118;
const API_PORT = 21119;
const API_TOKEN = 'e2eDtlsTokenA1b2C3d4E5f6G7h8I9j0';
const LIE = 'sha-256 9D:0E:DA:12:27:9C:DC:99:13:B5:80:B7:38:B0:9F:3B:3F:BE:70:ED:93:12:6C:95:9C:A0:BA:F2:90:A6:D8:B4';
const REFUSAL = 'DTLS sertifikası parmak iziyle eşleşmiyor';

const hostApi = localApi(API_PORT, API_TOKEN);

async function login(ctx, password, pageLog) {
  const page = await ctx.newPage();
  page.on('pageerror', (e) => pageLog.push(`pageerror: ${e}`));
  page.on('console', (m) => pageLog.push(`${m.type()}: ${m.text()}`));
  await page.goto(`http://${HOST_ADDR}:${DIRECT_PORT}/`);
  await page.fill('#pw', password);
  await page.click('#connect');
  return page;
}

async function main() {
  assert.ok(HOST_BIN, 'usage: dtls.test.js <zelk-host>');
  assert.ok(process.env.DISPLAY, 'needs with-xvfb');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-e2e-dtls-'));
  const { configDir, start: startHost } = directHost(tmp, {
    directPort: DIRECT_PORT, apiPort: API_PORT, apiToken: API_TOKEN, computerName: 'DTLS-PC',
  });
  const hostLog = () => { try { return fs.readFileSync(path.join(configDir, 'host.log'), 'utf8'); } catch (e) { return ''; } };

  let host, browser;
  const pageLog = [];
  const step = stepLogger();
  try {
    step('host');
    host = startHost(HOST_BIN);
    const status = await hostApi.ready(host);
    browser = await launchChromium();

    step('a page whose offer lies about its certificate');
    const liar = await browser.newContext({ locale: 'en-US' });
    await liar.addInitScript((lie) => {
      window.__sentOffers = [];
      const own = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'localDescription');
      Object.defineProperty(RTCPeerConnection.prototype, 'localDescription', { configurable: true, get() {
        const d = own.get.call(this);
        if (!d) return d;
        const sdp = d.sdp.replace(/^a=fingerprint:.*$/gm, `a=fingerprint:${lie}`);
        return { type: d.type, sdp, toJSON: () => ({ type: d.type, sdp }) };
      } });
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === 'string' && data.includes('"offer"')) window.__sentOffers.push(data);
        return send.call(this, data);
      };
    }, LIE);
    const page = await login(liar, status.temp_password, pageLog);
    await until('the host\'s refusal in its log', () => hostLog().includes(REFUSAL));
    const sent = await page.evaluate(() => window.__sentOffers);
    assert.equal(sent.length, 1);
    assert.ok(sent[0].includes(LIE.split(' ')[1]), 'the offer the host got carries the lie');
    await until('the host without a session', async () => (await hostApi.status()).session === null);
    await until('the failure on the page', async () => (await page.textContent('#status')) === 'Could not connect.');
    await sleep(1000);
    assert.equal(await page.evaluate(() => document.getElementById('session').hidden), true);
    assert.ok(!hostLog().includes('izleyici doğrulandı'), 'nothing was authenticated');
    await liar.close();

    step('an honest page logs in');
    const honest = await login(await browser.newContext({ locale: 'en-US' }), status.temp_password, pageLog);
    await until('the session screen', () => honest.evaluate(() => !document.getElementById('session').hidden));
    assert.ok((await hostApi.status()).session.authenticated);
    assert.ok(hostLog().includes('izleyici doğrulandı'));
    assert.equal(hostLog().split(REFUSAL).length - 1, 1, 'one refusal only');
    assert.equal(host.exited, undefined, 'zelk-host ended during the test');
    assert.deepEqual(pageLog.filter((l) => l.startsWith('pageerror')), []);
    step('done');
  } catch (e) {
    reportFailure(e, { host, pageLog, extra: { 'host.log': hostLog().slice(-6000) } });
  } finally {
    await cleanUp(browser, tmp);
  }
}

const stopWatchdog = watchdog();
main().finally(stopWatchdog);
