#!/usr/bin/env node
// The fake world of the tests and the demo: HTTPS servers on loopback addresses playing the
// stream servers (and, as later modules add them, the maker's servers and the IPTV panel).
//
//   node fake-world.mjs --cache DIR [--host 127.0.0.2[:PORT]]...
//
// It makes (or reuses) a test CA, server certificates and test media in DIR, starts every host
// and prints one JSON line: {"ready":true,"ca":FILE,"hosts":[{address,https,http,silent,
// untrusted,proxy}]}, the ports of each host's HTTPS, plain HTTP, silent TCP, untrusted-TLS and
// HTTP proxy (CONNECT) listeners. Then it reads control commands from standard input, one JSON
// object per line, ended by "\n" alone ({"id":1,"op":"script",...}), and answers each with one
// line ({"id":1,"ok":true,...} or {"id":1,"ok":false,"error":TEXT}; a line that is no JSON is
// answered with an error without id). It ends when its standard input closes.
import { ensureCerts } from './world/certs.mjs';
import { readLines } from './world/lines.mjs';
import { ensureMedia } from './world/media.mjs';
import { World } from './world/world.mjs';
import { registerScenarios } from './world/scenarios.mjs';
import { registerHls } from './world/hls.mjs';
import { registerPanel } from './world/panel.mjs';
import { registerMaker } from './world/maker.mjs';

function parseArgs(argv) {
  const args = { cache: null, hosts: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--cache') args.cache = argv[++i];
    else if (argv[i] === '--host') args.hosts.push(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.cache) throw new Error('--cache is required');
  if (args.hosts.length === 0) args.hosts.push('127.0.0.2');
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const certs = ensureCerts(args.cache);
  const media = ensureMedia(args.cache);
  const world = new World({ certs, media });
  registerScenarios(world);
  registerHls(world);
  registerPanel(world);
  registerMaker(world);
  for (const spec of args.hosts) {
    const [address, port] = spec.split(':');
    await world.listen(address, port ? Number(port) : 0);
  }
  const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
  out({ ready: true, ca: certs.caFile, hosts: world.hosts });

  readLines(process.stdin, async (line) => {
    let command;
    try {
      command = JSON.parse(line);
    } catch (err) {
      // No id to answer with: the test's pending call takes this answer as its own.
      out({ ok: false, error: `cannot read the command as JSON: ${err.message}` });
      return;
    }
    try {
      const op = world.ops.get(command.op);
      if (!op) throw new Error(`unknown operation ${command.op}`);
      out({ id: command.id, ok: true, ...(await op(command)) });
    } catch (err) {
      out({ id: command?.id, ok: false, error: String(err.message ?? err) });
    }
  }, () => {
    world.close();
    process.exit(0);
  });
}

main().catch((err) => {
  process.stderr.write(`fake world failed: ${err.stack ?? err}\n`);
  process.exit(1);
});
