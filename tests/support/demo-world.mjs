#!/usr/bin/env node
// The fake world as a demo, on fixed loopback addresses, until Ctrl+C:
//   127.0.0.2:8443  the maker's servers: the service directory lists the demo service "Demo TV",
//                   and the web player's manifest names the maker's own web site there, whose
//                   small web player the program opens in its window "Zelto" at first start
//                   (when the world has the maker's servers, world/maker.mjs)
//   127.0.0.3:8443  the service's own origin, the address a user types to connect
//   127.0.0.4:8443  the service's IPTV panel (world/panel.mjs)
// Certificates and media live in build/demo-world, so the test CA stays the same across runs
// and an application started with DP_TEST_CA_FILE naming it keeps trusting the demo.
//
//   node tests/support/demo-world.mjs [--channels N] [--hostile]
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { readLines } from './world/lines.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const cache = path.join(root, 'build', 'demo-world');
const PORT = 8443;
const MAKER = 0;
const SERVICE = 1;
const PANEL = 2;
const ADDRESSES = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
// The maker's own service identifier that the program expects in the web player's manifest: its
// compiled-in value, unless the program is started with another.
const NATIVE_SERVICE_ID = process.env.DP_NATIVE_SERVICE_ID || 'zelto-desktop';

function parseArgs(argv) {
  const args = { channels: 200, hostile: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--channels') args.channels = Number(argv[++i]);
    else if (argv[i] === '--hostile') args.hostile = true;
    else throw new Error(`unknown argument ${argv[i]} (use --channels N, --hostile)`);
  }
  if (!Number.isInteger(args.channels) || args.channels < 0 || args.channels > 100000) {
    throw new Error('--channels takes 0 to 100000');
  }
  return args;
}

function startWorld() {
  const hostArgs = ADDRESSES.flatMap((a) => ['--host', `${a}:${PORT}`]);
  const child = spawn(process.execPath,
    [path.join(root, 'tests/support/fake-world.mjs'), '--cache', cache, ...hostArgs],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const pending = new Map();
  let nextId = 1;
  let ready;
  const readyLine = new Promise((resolve, reject) => {
    ready = resolve;
    child.on('exit', (code) => reject(new Error(`the fake world ended (exit ${code})`)));
  });
  readLines(child.stdout, (line) => {
    const message = JSON.parse(line);
    if (message.ready) return ready(message);
    if (message.id === undefined) {
      // A command the world could not read: no call can be matched to the answer, so all fail.
      for (const waiter of pending.values()) waiter.reject(new Error(message.error));
      return pending.clear();
    }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.ok) waiter.resolve(message);
    else waiter.reject(new Error(message.error));
  });
  const call = (command) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    child.stdin.write(JSON.stringify({ ...command, id }) + '\n');
  });
  return { child, call, readyLine };
}

// The service's record in the maker's directory, with a logo the world serves; answers false
// when the world has no directory (its maker's servers are not part of it).
async function listService(world, maker, serviceHost, panel) {
  const logo = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
    '<rect width="64" height="64" rx="12" fill="#e0457b"/>' +
    '<path d="M24 18v28l22-14z" fill="#fff"/></svg>';
  await world.call({
    op: 'script', path: '/demo/logo.svg',
    responses: [{ status: 200, headers: { 'Content-Type': 'image/svg+xml' }, body: logo }],
  });
  try {
    await world.call({
      op: 'maker_service', host: serviceHost,
      record: {
        custom_domain: serviceHost, brand_name: 'Demo TV', logo_url: `${maker}/demo/logo.svg`,
        accent_color: '#e0457b', panel_origin: panel,
      },
    });
    return true;
  } catch (err) {
    if (/unknown operation/.test(err.message)) return false;
    throw err;
  }
}

// The web player's manifest, naming the maker's web site on the maker's own origin.
async function publishWebPlayer(world, maker) {
  await world.call({
    op: 'maker_manifest', manifest: { tenant: NATIVE_SERVICE_ID, sign_in_url: `${maker}/` },
  });
}

function origin(host) {
  return `https://${host.address}:${host.https}`;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  process.stderr.write('Starting the fake world (the first run makes its certificates and media)…\n');
  const world = startWorld();
  const ready = await world.readyLine;
  const panel = await world.call({
    op: 'panel_config', channels: args.channels, hostile: args.hostile, dolby: true,
  });

  const hosts = ready.hosts;
  const maker = origin(hosts[MAKER]);
  const directory = await listService(world, maker, hosts[SERVICE].address, origin(hosts[PANEL]));
  if (directory) await publishWebPlayer(world, maker);
  const out = [
    '',
    'Desktop Player demo world',
    '',
    `  Test CA:          ${ready.ca}`,
    `  Maker's servers:  ${maker}`,
    directory
      ? `  Service origin:   ${origin(hosts[SERVICE])}   (type this to connect)`
      : `  Service origin:   ${origin(hosts[SERVICE])}   (no service directory in this world yet)`,
    directory
      ? `  Web player:       ${maker}/   (the program opens it in its window "Zelto" at first start)`
      : null,
    `  IPTV panel:       ${origin(hosts[PANEL])}/player_api.php`,
    '                    live streams at /live/USER/PASS/ID.m3u8 and /live/USER/PASS/ID.ts',
    '',
    '  Start the application (a build with test settings) with:',
    `    DP_TEST_CA_FILE=${ready.ca}`,
  ];
  if (directory) out.push(`    DP_MAKER_APP_ORIGIN=${maker}`, `    DP_MAKER_WEB_ORIGIN=${maker}`);
  out.push('', '  Sign in with:');
  for (const a of panel.accounts) {
    out.push(`    user name "${a.username}", password "${a.password}"  ` +
      `(max_connections ${JSON.stringify(a.max_connections)})`);
  }
  out.push('', `  Channels: ${panel.channels + panel.dolby.length} in all, beginning with`);
  for (const c of panel.special.slice(0, panel.channels)) {
    let note = '';
    if (c.no_audio) note = 'video only, no audio';
    if (c.hls_fails) note = 'its HLS form answers 404, so players fall back to MPEG-TS';
    out.push(`    ${String(c.id).padStart(3)}  ${c.name.padEnd(15)} ${note}`.trimEnd());
  }
  if (args.hostile) out.push('    (channels from 6 on carry hostile names: markup, scripts, odd characters)');
  out.push('  and ending with channels whose audio is Dolby:');
  const dolbyNotes = ['AC-3 audio', 'E-AC-3 audio', 'AC-3 audio with an AAC alternative'];
  panel.dolby.forEach((c, i) => {
    out.push(`    ${String(c.id).padStart(6)}  ${c.name.padEnd(18)} ${dolbyNotes[i] ?? ''}`.trimEnd());
  });
  out.push('', 'Press Ctrl+C to stop.', '');
  process.stdout.write(out.filter((line) => line !== null).join('\n'));

  const stop = () => world.child.stdin.end();
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  world.child.on('exit', (code) => process.exit(code ?? 0));
}

main().catch((err) => {
  process.stderr.write(`demo world failed: ${err.message}\n`);
  process.exit(1);
});
