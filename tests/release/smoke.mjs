#!/usr/bin/env node
// Start-up smoke of a release build (no test settings), under the X display in DISPLAY:
//
//   node tests/release/smoke.mjs PROGRAM
//
// The program is started through WebKitWebDriver with the variables that only a build with test
// settings heeds: DP_AUTOMATION=1, DP_TEST_CA_FILE naming a test CA, and the maker's origins
// (DP_MAKER_APP_ORIGIN, DP_MAKER_WEB_ORIGIN) on a loopback port. Every https request of the
// program goes through a proxy on loopback (https_proxy), which tunnels it to a local server
// whose certificate for the maker's hosts that test CA signed; nothing leaves the machine.
// The smoke passes when
//   - the window "Desktop Player" opens,
//   - its page runs: its update check reaches the proxy, for the compiled-in maker app host,
//   - nothing goes to the origins of the environment,
//   - the test CA is not trusted: the local server's certificate is refused, no request arrives,
//   - no WebDriver session can be made.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ensureCerts } from '../support/world/certs.mjs';
import { ensureFolder, run } from '../support/world/cache.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const MAKER_APP_HOST = 'app.zelto.tv';
const MAKER_HOSTS = [MAKER_APP_HOST, 'zelto.tv'];
const DEADLINE_MS = 30000;
// A build that allows automation has made its WebDriver session by the time its page runs;
// once the page has run, the session gets this much longer before it counts as refused.
const SESSION_GRACE_MS = 3000;

const program = path.resolve(process.argv[2] ?? '');
if (!process.argv[2] || !fs.existsSync(program)) {
  console.error('usage: node tests/release/smoke.mjs PROGRAM');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('release smoke: no DISPLAY; run it under xvfb-run -a');
  process.exit(2);
}

// A certificate for the maker's hosts, signed by the test CA of the fake world.
function makerCertificate(cacheDir) {
  const certs = ensureCerts(cacheDir);
  const caDir = path.dirname(certs.caFile);
  const dir = ensureFolder(cacheDir, 'release-smoke-v1', (tmp) => {
    fs.writeFileSync(path.join(tmp, 'maker.ext'),
      `subjectAltName=${MAKER_HOSTS.map((h) => `DNS:${h}`).join(',')}\n` +
      'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n');
    run('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-keyout', 'maker.key', '-out', 'maker.csr', '-subj', '/CN=zelto.tv'], tmp);
    run('openssl', ['x509', '-req', '-in', 'maker.csr', '-CA', path.join(caDir, 'ca.pem'),
      '-CAkey', path.join(caDir, 'ca.key'), '-set_serial', '0x' + Date.now().toString(16),
      '-days', '800', '-extfile', 'maker.ext', '-out', 'maker.pem'], tmp);
  });
  return {
    caFile: certs.caFile,
    key: fs.readFileSync(path.join(dir, 'maker.key')),
    cert: fs.readFileSync(path.join(dir, 'maker.pem')),
  };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Waits until `check` holds; false at the deadline.
async function waitFor(check, limit = DEADLINE_MS) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

const seen = { connects: [], handshakes: 0, requests: 0, environmentOrigin: 0 };
const cert = makerCertificate(path.join(root, 'build', 'release-smoke'));

// The maker's hosts as the test CA would have them.
const maker = https.createServer({ key: cert.key, cert: cert.cert }, (req, res) => {
  seen.requests++;
  res.writeHead(204).end();
});
maker.on('tlsClientError', () => seen.handshakes++);
maker.on('secureConnection', () => seen.handshakes++);
const makerPort = await listen(maker);

// The origins of the environment: nothing may arrive here.
const environment = net.createServer((socket) => {
  seen.environmentOrigin++;
  socket.destroy();
});
const environmentPort = await listen(environment);

// A CONNECT proxy that notes each target and tunnels it to the local maker server.
const proxy = net.createServer((client) => {
  let head = '';
  client.on('error', () => {});
  const onData = (chunk) => {
    head += chunk.toString('latin1');
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    client.off('data', onData);
    const target = /^CONNECT (\S+) HTTP/.exec(head)?.[1];
    if (!target) return client.end('HTTP/1.1 405 Method Not Allowed\r\n\r\n');
    seen.connects.push(target);
    const upstream = net.connect(makerPort, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection established\r\n\r\n');
      const rest = Buffer.from(head.slice(end + 4), 'latin1');
      if (rest.length) upstream.write(rest);
      client.pipe(upstream).pipe(client);
    });
    upstream.on('error', () => client.destroy());
  };
  client.on('data', onData);
});
const proxyPort = await listen(proxy);

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'dp-release-smoke-'));
const pidFile = path.join(home, 'program.pid');
const wrapper = path.join(home, 'program.sh');
fs.writeFileSync(wrapper, `#!/bin/sh\necho $$ > "${pidFile}"\nexec "${program}" "$@"\n`, { mode: 0o755 });
const environmentOrigin = `https://127.0.0.1:${environmentPort}`;
const proxyAddress = `http://127.0.0.1:${proxyPort}`;
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  XDG_CACHE_HOME: path.join(home, 'cache'),
  XDG_CONFIG_HOME: path.join(home, 'config'),
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${home}/no-bus`,
  DP_AUTOMATION: '1',
  DP_TEST_CA_FILE: cert.caFile,
  DP_MAKER_APP_ORIGIN: environmentOrigin,
  DP_MAKER_WEB_ORIGIN: environmentOrigin,
  https_proxy: proxyAddress,
  HTTPS_PROXY: proxyAddress,
  all_proxy: proxyAddress,
  no_proxy: '',
  NO_PROXY: '',
};

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const driverPort = await freePort();
const driverUrl = `http://127.0.0.1:${driverPort}`;
const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], { env, stdio: 'ignore' });
const failures = [];
try {
  const driverUp = await waitFor(async () => {
    try {
      return (await fetch(`${driverUrl}/status`)).ok;
    } catch {
      return false;
    }
  });
  if (!driverUp) throw new Error('WebKitWebDriver did not start');

  const sessionAbort = new AbortController();
  const session = fetch(`${driverUrl}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ capabilities: { alwaysMatch: {
      'webkitgtk:browserOptions': { binary: wrapper, args: [] } } } }),
    signal: sessionAbort.signal,
  }).then((r) => r.status, () => 'refused');

  const expect = async (what, check) => {
    if (!(await waitFor(check))) failures.push(`${what} did not happen within ${DEADLINE_MS / 1000} s`);
  };
  await expect('the window "Desktop Player"', () =>
    execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' }).includes('"Desktop Player"'));
  await expect(`the page's update check (a tunnel to ${MAKER_APP_HOST})`, () =>
    seen.connects.includes(`${MAKER_APP_HOST}:443`));
  await expect('a TLS handshake through the proxy', () => seen.handshakes > 0);

  const grace = setTimeout(() => sessionAbort.abort(), SESSION_GRACE_MS);
  const sessionStatus = await session;
  clearTimeout(grace);
  if (sessionStatus === 200) failures.push('a WebDriver session was made (DP_AUTOMATION heeded)');
  if (seen.requests > 0) failures.push('a request passed the test CA (DP_TEST_CA_FILE heeded)');
  if (seen.environmentOrigin > 0) failures.push('the environment\'s origin was reached');
  const strays = seen.connects.filter((t) => !MAKER_HOSTS.some((h) => t === `${h}:443`));
  if (strays.length) failures.push(`requests went elsewhere than the maker's hosts: ${strays}`);
} catch (err) {
  failures.push(err.message);
} finally {
  try {
    process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL');
  } catch {
    // never started
  }
  driver.kill('SIGKILL');
  for (const s of [maker, environment, proxy]) s.close();
  fs.rmSync(home, { recursive: true, force: true });
}

if (failures.length) {
  console.error(`release smoke failed:\n  ${failures.join('\n  ')}\n  seen: ${JSON.stringify(seen)}`);
  process.exit(1);
}
console.log(`release smoke passed: window opened, page ran (tunnels to ${[...new Set(seen.connects)]}), ` +
  'test CA, maker origins of the environment and automation ignored');
process.exit(0);
