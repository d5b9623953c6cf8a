// The maker's servers: the service directory, the web player manifest, the update endpoint with
// releases signed by a key the world makes when it starts, and the maker's web site.
//
//   /api/desktop/services/<host>          the record set for <host> by "maker_service", else 404
//   /storage/desktop-native/manifest.json the manifest set by "maker_manifest", else 404
//   /api/desktop/updates/latest.json      the release set by "maker_release", else 204
//   /maker/releases/<n>/desktop-player    the download of release n
//   / and /watch                          the maker's web site: a small web player, its sign-in
//                                         page and a page playing /maker/clip.mp4 (the test
//                                         media as MP4)
//
// Operations:
//   {op: "maker_service", host, record | body, ...answer}
//   {op: "maker_manifest", manifest | body, ...answer}
//   {op: "maker_release", version, payload: <body part>, signed_version: version,
//    key: "release" | "other", tamper: false, legacy: false, url: "{https:0}{release}",
//    download: {...answer}, none: false, ...answer}          -> {public_key, url, signature}
//   {op: "maker_public_key"}                                 -> {public_key}
//   {op: "maker_go", name}      lets the answers held under `name` go on
// An answer is world.serve's response ({status, headers, stall, cut, chunked, delay_ms}) plus:
//   pad_to: N      blanks appended to the JSON text until it has N bytes
//   trickle_ms: T  the body goes out in `pieces` (10) pieces, one every T ms
//   hold: NAME     nothing is sent until "maker_go" names NAME
// The public key is the base64 text of a minisign public key file; signatures are minisign
// signature files (pre-hashed with BLAKE2b-512 unless `legacy`), base64 too.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { renderBody } from './bodies.mjs';
import { ensureFolder, run } from './cache.mjs';

// The maker's web player: the page that window "native-viewer" shows (its sign-in) and the
// page it leads to, which plays a clip. Plain HTML with no script, as the window needs none.
const PLAYER_STYLE = '<style>body{font:16px system-ui,sans-serif;margin:0;background:#14161c;' +
  'color:#f2f2f5}main{max-width:720px;margin:48px auto;padding:0 24px}h1{margin:0 0 8px}' +
  'p{color:#b8bcc8}form{display:grid;gap:12px;max-width:320px;margin-top:24px}' +
  'input,button{font:inherit;padding:10px;border-radius:8px;border:1px solid #3a3f4c;' +
  'background:#1e2129;color:inherit}button{background:#e0457b;border:0}' +
  'video{width:100%;border-radius:12px;background:#000}a{color:#e0457b}</style>';
const SIGN_IN_PAGE = `<!doctype html><html lang="en"><meta charset="utf-8"><title>Zelto</title>
${PLAYER_STYLE}<main><h1>Zelto</h1><p>Zelto's web player. Sign in with your Zelto account to
watch; in this demo any name and password will do.</p>
<form action="/watch" method="get"><input name="user" placeholder="Email" autocomplete="off">
<input type="password" placeholder="Password"><button>Sign in</button></form></main></html>`;
const WATCH_PAGE = `<!doctype html><html lang="en"><meta charset="utf-8"><title>Zelto</title>
${PLAYER_STYLE}<main><h1>Zelto</h1><p>Now playing: the demo clip.</p>
<video src="/maker/clip.mp4" controls autoplay muted loop playsinline></video>
<p><a href="/">Sign out</a></p></main></html>`;

// The test media as an MP4 whose index comes first, so it plays while it loads.
function ensureClip(mediaDir) {
  const dir = ensureFolder(path.dirname(mediaDir), 'maker-clip-v1', (tmp) => {
    run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', path.join(mediaDir, 'media.ts'),
      '-c', 'copy', '-bsf:a', 'aac_adtstoasc', '-movflags', '+faststart', 'clip.mp4'], tmp);
  });
  return path.join(dir, 'clip.mp4');
}

// The DER head of a PKCS #8 Ed25519 private key, followed by the 32-byte seed.
const ED25519_PKCS8_HEAD = Buffer.from('302e020100300506032b657004220420', 'hex');

function newKey() {
  // Made from a random seed rather than by generateKeyPairSync, whose key job can deadlock
  // with the garbage collector on Node.js 20 and hang a world at start.
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([ED25519_PKCS8_HEAD, crypto.randomBytes(32)]),
    format: 'der',
    type: 'pkcs8',
  });
  const publicKey = crypto.createPublicKey(privateKey);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = crypto.randomBytes(8);
  id[7] |= 0x10; // a key id of 16 hex digits, so the key file has its usual length
  const idHex = Buffer.from(id).reverse().toString('hex').toUpperCase();
  const file = `untrusted comment: minisign public key ${idHex}\n` +
    `${Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64')}\n`;
  return { id, privateKey, publicKey: Buffer.from(file).toString('base64') };
}

function sign(key, bytes, trustedComment, legacy) {
  const message = legacy ? bytes : crypto.createHash('blake2b512').update(bytes).digest();
  const signature = crypto.sign(null, message, key.privateKey);
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trustedComment)]),
    key.privateKey);
  const file = 'untrusted comment: signature from the fake world\n' +
    `${Buffer.concat([Buffer.from(legacy ? 'Ed' : 'ED'), key.id, signature]).toString('base64')}\n` +
    `trusted comment: ${trustedComment}\n${global.toString('base64')}\n`;
  return Buffer.from(file).toString('base64');
}

export function registerMaker(world) {
  const keys = { release: newKey(), other: newKey() };
  const services = new Map();
  let manifest = null;
  let release = null;
  const releases = [];
  const held = new Map(); // name -> [go]

  const jsonBody = (answer, value) => {
    if (answer.body !== undefined) return renderBody(answer.body, world);
    if (value === undefined) return Buffer.alloc(0);
    let text = Buffer.from(JSON.stringify(value));
    if (answer.pad_to !== undefined) {
      if (text.length > answer.pad_to) throw new Error('pad_to is shorter than the JSON text');
      text = Buffer.concat([text, Buffer.alloc(answer.pad_to - text.length, ' ')]);
    }
    return text;
  };

  // Serves `answer` with `body` (a Buffer), honouring hold and trickle_ms.
  const serve = (ctx, answer, body) => {
    const go = () => {
      if (!answer.trickle_ms) return world.serve(ctx, { ...answer, body: { hex: body.toString('hex') } });
      const { res } = ctx;
      const headers = { ...(answer.headers ?? {}) };
      if (!answer.chunked) headers['Content-Length'] = body.length;
      res.writeHead(answer.status ?? 200, headers);
      const pieces = answer.pieces ?? 10;
      const size = Math.ceil(body.length / pieces);
      let sent = 0;
      const timer = setInterval(() => {
        res.write(body.subarray(sent, sent + size));
        sent += size;
        if (sent >= body.length) {
          clearInterval(timer);
          res.end();
        }
      }, answer.trickle_ms);
      res.on('close', () => clearInterval(timer));
    };
    if (!answer.hold) return go();
    if (!held.has(answer.hold)) held.set(answer.hold, []);
    held.get(answer.hold).push(go);
  };

  world.addOp('maker_service', (c) => {
    if (!c.host) throw new Error('maker_service needs a host');
    const answer = { ...c };
    delete answer.op;
    delete answer.id;
    services.set(c.host, answer);
    return {};
  });

  world.addOp('maker_manifest', (c) => {
    manifest = { ...c };
    delete manifest.op;
    delete manifest.id;
    return {};
  });

  world.addOp('maker_public_key', () => ({ public_key: keys.release.publicKey }));

  world.addOp('maker_release', (c) => {
    if (c.none) {
      release = null;
      return { public_key: keys.release.publicKey };
    }
    const payload = renderBody(c.payload ?? 'new program', world);
    const number = releases.length;
    releases.push({ payload, download: c.download ?? {} });
    const signed = c.tamper ? Buffer.concat([payload, Buffer.from('!')]) : payload;
    const key = keys[c.key ?? 'release'];
    if (!key) throw new Error('unknown key');
    const signature = sign(key, signed, `timestamp:${Math.floor(Date.now() / 1000)}\t` +
      `version:${c.signed_version ?? c.version}`, !!c.legacy);
    const url = (c.url ?? '{https:0}{release}')
      .replace('{release}', `/maker/releases/${number}/desktop-player`)
      .replace(/\{(https|http):(\d+)\}/g, (_, scheme, n) => world.origin(scheme, Number(n)));
    const answer = { ...c };
    for (const k of ['op', 'id', 'version', 'payload', 'signed_version', 'key', 'tamper',
      'legacy', 'url', 'download', 'none']) delete answer[k];
    release = { answer, value: { version: c.version, url, signature, notes: 'Fixes.' } };
    return { public_key: keys.release.publicKey, url, signature };
  });

  world.addOp('maker_go', (c) => {
    const waiting = held.get(c.name) ?? [];
    held.delete(c.name);
    for (const go of waiting) go();
    return { released: waiting.length };
  });

  world.addRoute(/^\/api\/desktop\/services\/(.+)$/, (ctx, m) => {
    const answer = services.get(m[1]);
    if (!answer) return world.serve(ctx, { status: 404, body: 'no such service' });
    serve(ctx, answer, jsonBody(answer, answer.record));
  });

  world.addRoute(/^\/storage\/desktop-native\/manifest\.json$/, (ctx) => {
    if (!manifest) return world.serve(ctx, { status: 404, body: 'no manifest' });
    serve(ctx, manifest, jsonBody(manifest, manifest.manifest));
  });

  world.addRoute(/^\/api\/desktop\/updates\/latest\.json$/, (ctx) => {
    if (!release) return world.serve(ctx, { status: 204 });
    serve(ctx, release.answer, jsonBody(release.answer, release.value));
  });

  world.addRoute(/^\/maker\/releases\/(\d+)\/desktop-player$/, (ctx, m) => {
    const found = releases[Number(m[1])];
    if (!found) return world.serve(ctx, { status: 404, body: 'no such release' });
    serve(ctx, found.download, found.payload);
  });

  world.addRoute(/^\/(watch)?$/, (ctx, m) => {
    world.serve(ctx, {
      status: 200, headers: { 'Content-Type': 'text/html; charset=utf-8' },
      body: { text: m[1] ? WATCH_PAGE : SIGN_IN_PAGE },
    });
  });

  let clip = null;
  world.addRoute(/^\/maker\/clip\.mp4$/, (ctx) => {
    clip ??= fs.readFileSync(ensureClip(world.media.dir));
    ctx.res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length });
    ctx.res.end(ctx.req.method === 'HEAD' ? undefined : clip);
  });
}
