// The IPTV panel of a service, on every host of the world:
//   /player_api.php?username=U&password=P              account: user_info and server_info
//     ...&action=get_live_streams                      the channel list (JSON array)
//     ...&action=get_short_epg&stream_id=N&limit=L     programme listings from the one on air
//   /live/U/P/ID.m3u8     live HLS: a sliding window of 2-second segments whose media sequence
//                         advances with the clock; segments at /live/U/P/ID/SEQ.ts
//   /live/U/P/ID.ts       an endless MPEG-TS of the same channel, paced as it is "produced"
// U and P are the user name and password, URI-component encoded. Wrong credentials get the
// panel's refusal ({"user_info":{"auth":0}}) from the API and 403 on stream addresses; an
// unknown channel 404. Every answer carries "Access-Control-Allow-Origin: *" as real panels
// send it (unless a scenario turns it off).
//
// Channels 1 to 5 are "Demo News", "Demo Sports", "Demo Movies", "Demo No Audio" (video only)
// and "Demo TS Only" (its HLS form answers 404, so players fall back to MPEG-TS); numbered
// channels follow up to the configured count (60 at the start). With `dolby` set, three channels
// with Dolby audio end the list (panel-listings.mjs): AC-3, E-AC-3, and one whose HLS form is a
// master playlist with the video at /live/U/P/ID/video.m3u8 and its audio as AC-3 (default) at
// .../ac3.m3u8 and as AAC at .../aac.m3u8, segments at /live/U/P/ID/RENDITION/SEQ.ts. Accounts "demo"/"demo-pass"
// (max_connections "4") and "solo"/"solo-pass" ("1") exist from the start; an account added
// without max_connections has "4".
//
// Control operations:
//   panel_config  {channels: 0..100000, hostile: bool (markup and other hostile text in the
//                 names of channels 6 on and in programme titles), ids_as_text: bool, streams:
//                 any JSON sent as the channel list instead, cors: bool, enforce_limit: bool
//                 (refuse streams beyond max_connections with 403), stream_redirect: null |
//                 true | host index (stream addresses redirect once, as to a load balancer),
//                 window: segments in a playlist, epg_stop_key: "stop_timestamp" |
//                 "end_timestamp", dolby: bool (the channels with Dolby audio), list_rate:
//                 null | bytes per second (the channel list is sent at that pace, as over a
//                 real link), time_jump: null | {every: segments, by: seconds} (the live
//                 streams' time stamps jump by that much, forward or back, every so many
//                 2-second segments, as when the source restarts), audio_gap: null | {every:
//                 segments, seconds} (the live streams' sound drops out for that many seconds
//                 from the start of every so many 2-second segments, while the picture and the
//                 programme clock go on)}; answers what panel_info answers
//   panel_account {username, password, ...user_info fields (any JSON, e.g. max_connections
//                 "unlimited", active_cons 3, status "Disabled", auth "0"), omit: [field names
//                 left out of user_info]} adds or replaces an account; {username, remove: true}
//                 removes one. Without active_cons the panel reports the account's open
//                 streams (each .ts response, each HLS viewer seen in the last 10 seconds).
//   panel_fail    {target, stream_id?, username?, times?, delay_ms?, status?, headers?, json?,
//                 text?, body?, redirect?, stall?, cut?, chunked?} makes the matching requests
//                 fail: target "account", "live_streams", "short_epg", "api" (any of them),
//                 "hls", "segment", "ts" or "live" (the three stream forms); `times` limits how
//                 many requests it takes. Only delay_ms: the normal answer, late. json: that
//                 value as the body; text or body (a world body spec): the body as given;
//                 redirect: a 302 to that address. {clear: true} removes every failure.
//   panel_epg     {stream_id, listings: [...] | null} the short EPG of one channel, as
//                 panel-listings.mjs (scriptedEpg) describes; null returns to the schedule.
//   panel_info    {channels, special: [{id, name, no_audio, hls_fails}], dolby: [{id, name}]
//                 (when listed), accounts: [{username,
//                 password, max_connections}], connections: {username: open streams}, served:
//                 [{n, username, stream_id, format}] the latest live answers that carried
//                 media (an HLS playlist or the start of a .ts), numbered from 0, oldest first}
//   panel_reset   every setting back to the start.
import path from 'node:path';
import { ensurePanelMedia, liveSegment, SEGMENT_MS } from './panel-media.mjs';
import {
  channelById, DOLBY_CHANNELS, liveStreamsJson, MAX_CHANNELS, scriptedEpg, shortEpg,
  SPECIAL_CHANNELS,
} from './panel-listings.mjs';

const DEFAULT_ACCOUNTS = [
  { username: 'demo', password: 'demo-pass', fields: { max_connections: '4' }, omit: [] },
  { username: 'solo', password: 'solo-pass', fields: { max_connections: '1' }, omit: [] },
];
const DEFAULT_CONFIG = {
  channels: 60, hostile: false, ids_as_text: false, streams: null, cors: true,
  enforce_limit: false, stream_redirect: null, window: 5, epg_stop_key: 'stop_timestamp',
  dolby: false, list_rate: null, time_jump: null, audio_gap: null,
};
const FAILURE_TARGETS = ['account', 'live_streams', 'short_epg', 'api', 'hls', 'segment', 'ts',
  'live'];
// The first media sequence number a playlist names once the panel starts.
const FIRST_SEQUENCE = 100;
const HLS_IDLE_MS = 10000;
const SERVED_KEPT = 200;
const DIGITS = /^[0-9]+$/;

const seconds = () => Math.floor(Date.now() / 1000);

class Panel {
  constructor(world, loops) {
    this.world = world;
    this.loops = loops;
    this.epoch = Date.now();
    this.created = seconds();
    this.connections = new Map(); // username -> {ts: Set of responses, hls: Map key -> last seen}
    this.reset();
  }

  reset() {
    this.config = { ...DEFAULT_CONFIG };
    this.accounts = new Map(DEFAULT_ACCOUNTS.map((a) => [a.username, structuredClone(a)]));
    this.failures = [];
    this.served = [];
    this.servedCount = 0;
    this.epg = new Map();
    this.streamsCache = null;
  }

  info() {
    const connections = {};
    for (const name of this.connections.keys()) connections[name] = this.activeCount(name);
    return {
      channels: this.config.channels,
      special: SPECIAL_CHANNELS.map((c) => ({
        id: c.id, name: c.name, no_audio: !!c.noAudio, hls_fails: !!c.hlsFails,
      })),
      dolby: this.config.dolby ? DOLBY_CHANNELS.map((c) => ({ id: c.id, name: c.name })) : [],
      accounts: [...this.accounts.values()].map((a) => ({
        username: a.username, password: a.password, max_connections: this.userInfo(a).max_connections,
      })),
      connections,
      served: this.served,
    };
  }

  configure(c) {
    for (const key of Object.keys(c)) {
      if (key === 'op' || key === 'id') continue;
      if (!(key in DEFAULT_CONFIG)) throw new Error(`unknown panel setting ${key}`);
    }
    if ('channels' in c && !(Number.isInteger(c.channels) && c.channels >= 0 &&
        c.channels <= MAX_CHANNELS)) {
      throw new Error(`channels must be 0 to ${MAX_CHANNELS}`);
    }
    if ('list_rate' in c && c.list_rate !== null && !(typeof c.list_rate === 'number' && c.list_rate > 0)) {
      throw new Error('list_rate must be null or a positive number of bytes per second');
    }
    const jump = c.time_jump;
    if (jump !== undefined && jump !== null &&
        !(Number.isInteger(jump.every) && jump.every >= 1 && typeof jump.by === 'number')) {
      throw new Error('time_jump must be null or {every: segments from 1, by: seconds}');
    }
    const gap = c.audio_gap;
    if (gap !== undefined && gap !== null &&
        !(Number.isInteger(gap.every) && gap.every >= 1 && typeof gap.seconds === 'number' &&
          gap.seconds > 0 && gap.seconds < (gap.every * SEGMENT_MS) / 1000)) {
      throw new Error('audio_gap must be null or {every: segments from 1, seconds: more than 0 ' +
        'and less than those segments last}');
    }
    if ('window' in c && !(Number.isInteger(c.window) && c.window >= 1 && c.window <= 20)) {
      throw new Error('window must be 1 to 20');
    }
    for (const key of Object.keys(DEFAULT_CONFIG)) if (key in c) this.config[key] = c[key];
    this.streamsCache = null;
    return this.info();
  }

  setAccount(c) {
    if (typeof c.username !== 'string' || c.username === '') throw new Error('username needed');
    if (c.remove) {
      this.accounts.delete(c.username);
      return {};
    }
    if (typeof c.password !== 'string') throw new Error('password needed');
    const fields = {};
    for (const [key, value] of Object.entries(c)) {
      if (!['op', 'id', 'username', 'password', 'omit', 'remove'].includes(key)) fields[key] = value;
    }
    this.accounts.set(c.username, {
      username: c.username, password: c.password, fields, omit: c.omit ?? [],
    });
    return {};
  }

  addFailure(c) {
    if (c.clear) {
      this.failures = [];
      return {};
    }
    if (!FAILURE_TARGETS.includes(c.target)) throw new Error(`unknown failure target ${c.target}`);
    const failure = { ...c };
    delete failure.op;
    delete failure.id;
    this.failures.push(failure);
    return {};
  }

  setEpg(c) {
    const id = String(c.stream_id ?? '');
    if (!DIGITS.test(id)) throw new Error('stream_id must be digits');
    if (c.listings === null || c.listings === undefined) this.epg.delete(Number(id));
    else if (Array.isArray(c.listings)) this.epg.set(Number(id), c.listings);
    else throw new Error('listings must be a list or null');
    return {};
  }

  // --- accounts and connections

  account(username, password) {
    const a = this.accounts.get(username);
    return a && a.password === password ? a : null;
  }

  userInfo(a) {
    const now = seconds();
    const status = a.fields.status ?? 'Active';
    const info = {
      username: a.username, password: a.password, message: 'Welcome to the fake world panel.',
      auth: status === 'Disabled' || status === 'Banned' ? 0 : 1, status,
      exp_date: String(now + 365 * 86400), is_trial: '0', active_cons: String(this.activeCount(a.username)),
      created_at: String(this.created - 30 * 86400), max_connections: '4',
      allowed_output_formats: ['m3u8', 'ts'],
      ...a.fields,
    };
    for (const key of a.omit) delete info[key];
    return info;
  }

  // An account may use the API's actions and the streams while it is active and authorised.
  usable(a) {
    const info = this.userInfo(a);
    return info.status === 'Active' && String(info.auth) !== '0';
  }

  connectionsOf(username) {
    let c = this.connections.get(username);
    if (!c) {
      c = { ts: new Set(), hls: new Map() };
      this.connections.set(username, c);
    }
    return c;
  }

  activeCount(username) {
    const c = this.connections.get(username);
    if (!c) return 0;
    const now = Date.now();
    for (const [key, seen] of c.hls) if (now - seen > HLS_IDLE_MS) c.hls.delete(key);
    return c.ts.size + c.hls.size;
  }

  // Whether a new stream of the account passes its connection limit (only when enforced).
  admits(a) {
    if (!this.config.enforce_limit) return true;
    const text = String(a.fields.max_connections ?? '4').trim().toLowerCase();
    if (!DIGITS.test(text) || Number(text) === 0) return true;
    return this.activeCount(a.username) < Number(text);
  }

  // --- answers

  cors(headers = {}) {
    return this.config.cors ? { 'Access-Control-Allow-Origin': '*', ...headers } : headers;
  }

  // Sends the body at once, or at `rate` bytes per second when one is given.
  send(ctx, status, headers, body, rate = null) {
    const data = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
    ctx.res.writeHead(status, this.cors({ ...headers, 'Content-Length': data.length }));
    if (rate === null || ctx.req.method === 'HEAD') return ctx.res.end(ctx.req.method === 'HEAD' ? undefined : data);
    const start = Date.now();
    let at = 0;
    const tick = () => {
      if (ctx.res.destroyed) return;
      const due = Math.min(data.length, Math.ceil(((Date.now() - start) / 1000) * rate));
      if (due > at) ctx.res.write(data.subarray(at, due));
      at = Math.max(at, due);
      if (at >= data.length) return ctx.res.end();
      setTimeout(tick, 4);
    };
    tick();
  }

  json(ctx, value, rate = null) {
    const text = typeof value === 'string' || Buffer.isBuffer(value) ? value : JSON.stringify(value);
    this.send(ctx, 200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }, text, rate);
  }

  preflight(ctx) {
    if (ctx.req.method !== 'OPTIONS') return false;
    ctx.res.writeHead(204, this.cors({
      'Access-Control-Allow-Methods': 'GET, HEAD, OPTIONS', 'Access-Control-Allow-Headers': '*',
      'Access-Control-Max-Age': '600',
    }));
    ctx.res.end();
    return true;
  }

  // Runs `normal` unless a failure takes the request; a failure of delay_ms alone runs it late.
  withFailure(ctx, targets, { streamId, username }, normal) {
    const index = this.failures.findIndex((f) => targets.includes(f.target) &&
      (f.stream_id === undefined || String(f.stream_id) === String(streamId)) &&
      (f.username === undefined || f.username === username));
    if (index < 0) return normal();
    const f = this.failures[index];
    if (f.times !== undefined && --f.times <= 0) this.failures.splice(index, 1);
    const answers = ['status', 'json', 'text', 'body', 'redirect', 'stall', 'cut'].some((k) => k in f);
    if (!answers) {
      const timer = setTimeout(normal, f.delay_ms ?? 0);
      ctx.res.on('close', () => clearTimeout(timer));
      return undefined;
    }
    const headers = this.cors({ ...(f.headers ?? {}) });
    let body = f.body;
    if ('json' in f) {
      headers['Content-Type'] = 'application/json';
      body = { text: JSON.stringify(f.json) };
    } else if ('text' in f) {
      body = { text: f.text };
    }
    if (f.redirect !== undefined) headers.Location = f.redirect;
    return this.world.serve(ctx, {
      status: f.status ?? (f.redirect !== undefined ? 302 : 200), headers, body,
      stall: f.stall, cut: f.cut, chunked: f.chunked, delay_ms: f.delay_ms,
    });
  }

  api(ctx) {
    if (this.preflight(ctx)) return;
    const q = ctx.url.searchParams;
    const action = q.get('action');
    const target = { null: 'account', get_live_streams: 'live_streams', get_short_epg: 'short_epg' }[
      String(action)] ?? 'api';
    const meta = { streamId: q.get('stream_id'), username: q.get('username') };
    this.withFailure(ctx, [target, 'api'], meta, () => {
      const a = this.account(q.get('username'), q.get('password'));
      if (!a) return this.json(ctx, { user_info: { auth: 0 } });
      if (action === null) return this.json(ctx, { user_info: this.userInfo(a), server_info: this.serverInfo(ctx) });
      if (!this.usable(a)) return this.json(ctx, { user_info: { auth: 0, status: this.userInfo(a).status } });
      if (action === 'get_live_streams') return this.json(ctx, this.liveStreams(), this.config.list_rate);
      if (action === 'get_short_epg') return this.json(ctx, { epg_listings: this.shortEpg(q) });
      return this.json(ctx, []);
    });
  }

  serverInfo(ctx) {
    const host = this.world.hosts[ctx.host];
    const now = seconds();
    return {
      url: host.address, port: String(host.http), https_port: String(host.https),
      server_protocol: 'https', rtmp_port: '25462', timezone: 'UTC', timestamp_now: now,
      time_now: new Date(now * 1000).toISOString().slice(0, 19).replace('T', ' '), process: true,
    };
  }

  liveStreams() {
    if (this.config.streams !== null) return JSON.stringify(this.config.streams);
    if (this.streamsCache === null) {
      this.streamsCache = Buffer.from(liveStreamsJson(this.config, this.created), 'utf8');
    }
    return this.streamsCache;
  }

  // The channel behind stream id `id`: one of the generated list, or, when a scenario sent its
  // own list, any id that list names (with the media of the generated channel of that id).
  channel(id) {
    if (!DIGITS.test(id)) return null;
    const n = Number(id);
    if (this.config.streams === null) return channelById(n, this.config);
    const named = Array.isArray(this.config.streams) && this.config.streams.some(
      (e) => e !== null && typeof e === 'object' && String(e.stream_id) === id);
    return named ? channelById(n, { ...this.config, channels: Math.max(n, 1) }) : null;
  }

  shortEpg(q) {
    const id = q.get('stream_id') ?? '';
    const limitText = q.get('limit') ?? '';
    const limit = DIGITS.test(limitText) ? Math.min(Math.max(Number(limitText), 1), 50) : 4;
    const now = Date.now() / 1000;
    const scripted = DIGITS.test(id) ? this.epg.get(Number(id)) : undefined;
    const ch = this.channel(id);
    if (scripted) return scriptedEpg(ch ?? { id: Number(id), name: '', epg: `channel.${id}` }, now, scripted);
    return ch ? shortEpg(ch, now, limit, this.config) : [];
  }

  // --- live streams

  sequenceAt(now) {
    return FIRST_SEQUENCE + Math.floor((now - this.epoch) / SEGMENT_MS);
  }

  // The start of the two seconds during which segment `sequence` is "produced".
  productionStart(sequence) {
    return this.epoch + (sequence - FIRST_SEQUENCE) * SEGMENT_MS;
  }

  // Credentials and channel of a stream address; answers 403 or 404 itself when they fail.
  streamTarget(ctx, m) {
    let username;
    let password;
    try {
      username = decodeURIComponent(m[1]);
      password = decodeURIComponent(m[2]);
    } catch {
      username = null;
    }
    const a = username === null ? null : this.account(username, password);
    if (!a || !this.usable(a)) {
      this.send(ctx, 403, { 'Content-Type': 'text/plain' }, 'Forbidden');
      return null;
    }
    const ch = this.channel(m[3]);
    if (!ch) {
      this.send(ctx, 404, { 'Content-Type': 'text/plain' }, 'Not Found');
      return null;
    }
    return { account: a, channel: ch };
  }

  hlsKey(ctx, ch) {
    return `${ch.id}|${ctx.req.socket.remoteAddress}`;
  }

  live(ctx, m) {
    if (this.preflight(ctx)) return;
    const format = m[4] === 'm3u8' ? 'hls' : 'ts';
    const t = this.streamTarget(ctx, m);
    if (!t) return;
    const meta = { streamId: m[3], username: t.account.username };
    this.withFailure(ctx, [format, 'live'], meta, () => {
      const redirect = this.config.stream_redirect;
      if (redirect !== null && redirect !== false && !ctx.url.searchParams.has('token')) {
        const host = redirect === true ? ctx.host : redirect;
        const location = `${this.world.origin('https', host)}${ctx.url.pathname}?token=fw${Date.now()}`;
        ctx.res.writeHead(302, this.cors({ Location: location, 'Content-Length': 0 }));
        return ctx.res.end();
      }
      if (format === 'hls' && t.channel.hlsFails) {
        return this.send(ctx, 404, { 'Content-Type': 'text/plain' }, 'Not Found');
      }
      const conns = this.connectionsOf(t.account.username);
      const key = this.hlsKey(ctx, t.channel);
      if (!(format === 'hls' && conns.hls.has(key)) && !this.admits(t.account)) {
        return this.send(ctx, 403, { 'Content-Type': 'text/plain' }, 'Maximum connections reached');
      }
      // Tells a test which form a player ended up using.
      this.served.push({
        n: this.servedCount++, username: t.account.username, stream_id: Number(t.channel.id), format,
      });
      if (this.served.length > SERVED_KEPT) this.served.shift();
      if (format === 'hls') {
        conns.hls.set(key, Date.now());
        return this.playlist(ctx, t.channel);
      }
      return this.endlessTs(ctx, t.channel, conns.ts);
    });
  }

  // The live window of segments, named relative to the playlist's address by `prefix`.
  playlist(ctx, ch, prefix = `${ch.id}/`) {
    if (ch.renditions && prefix === `${ch.id}/`) return this.master(ctx, ch);
    const last = this.sequenceAt(Date.now()) - 1;
    const first = last - this.config.window + 1;
    const lines = ['#EXTM3U', '#EXT-X-VERSION:3', `#EXT-X-TARGETDURATION:${SEGMENT_MS / 1000}`,
      `#EXT-X-MEDIA-SEQUENCE:${first}`];
    for (let n = first; n <= last; n++) {
      lines.push(`#EXTINF:${(SEGMENT_MS / 1000).toFixed(6)},`, `${prefix}${n}.ts`);
    }
    this.send(ctx, 200, { 'Content-Type': 'application/vnd.apple.mpegurl', 'Cache-Control': 'no-store' },
      lines.join('\n') + '\n');
  }

  // One video with two audio renditions: AC-3 first and default, AAC as the alternative.
  master(ctx, ch) {
    const media = (name, rendition, isDefault) => '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="audio",' +
      `NAME="${name}",LANGUAGE="en",DEFAULT=${isDefault ? 'YES' : 'NO'},AUTOSELECT=YES,` +
      `CHANNELS="2",URI="${ch.id}/${rendition}.m3u8"`;
    const lines = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-INDEPENDENT-SEGMENTS',
      media('Dolby Digital', 'ac3', true), media('Stereo', 'aac', false),
      '#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS="avc1.42c01e,ac-3",' +
      'AUDIO="audio"', `${ch.id}/video.m3u8`];
    this.send(ctx, 200, { 'Content-Type': 'application/vnd.apple.mpegurl', 'Cache-Control': 'no-store' },
      lines.join('\n') + '\n');
  }

  // A media playlist of one rendition of a channel with a master playlist.
  renditionPlaylist(ctx, m) {
    if (this.preflight(ctx)) return;
    const t = this.streamTarget(ctx, m);
    if (!t) return;
    if (!t.channel.renditions?.[m[4]]) {
      return this.send(ctx, 404, { 'Content-Type': 'text/plain' }, 'Not Found');
    }
    this.withFailure(ctx, ['hls', 'live'], { streamId: m[3], username: t.account.username }, () => {
      this.connectionsOf(t.account.username).hls.set(this.hlsKey(ctx, t.channel), Date.now());
      this.playlist(ctx, t.channel, `${m[4]}/`);
    });
  }

  // Segment m[4] of the channel, or of its rendition m[5] when the address names one.
  segment(ctx, m, rendition) {
    if (this.preflight(ctx)) return;
    const t = this.streamTarget(ctx, m);
    if (!t) return;
    const loop = rendition === undefined ? t.channel.loop : t.channel.renditions?.[rendition];
    if (!loop) return this.send(ctx, 404, { 'Content-Type': 'text/plain' }, 'Not Found');
    const sequence = Number(m[4]);
    const last = this.sequenceAt(Date.now()) - 1;
    // Segments stay a while after they leave the window, as on real servers.
    if (sequence > last || sequence < last - 3 * this.config.window || t.channel.hlsFails) {
      return this.send(ctx, 404, { 'Content-Type': 'text/plain' }, 'Not Found');
    }
    this.withFailure(ctx, ['segment', 'live'], { streamId: m[3], username: t.account.username }, () => {
      this.connectionsOf(t.account.username).hls.set(this.hlsKey(ctx, t.channel), Date.now());
      const media = liveSegment(this.loops[loop], sequence, this.config.time_jump,
        this.config.audio_gap);
      this.send(ctx, 200, { 'Content-Type': 'video/mp2t' }, media);
    });
  }

  // The channel from two segments back (sent at once, so a player can start), then each
  // segment spread over the two seconds of its production; whole packets only.
  endlessTs(ctx, ch, open) {
    const { res } = ctx;
    res.writeHead(200, this.cors({ 'Content-Type': 'video/mp2t', 'Cache-Control': 'no-store' }));
    if (ctx.req.method === 'HEAD') return res.end();
    open.add(res);
    const loop = this.loops[ch.loop];
    let sequence = this.sequenceAt(Date.now()) - 2;
    let segment = liveSegment(loop, sequence, this.config.time_jump, this.config.audio_gap);
    let sent = 0;
    let closed = false;
    let timer = null;
    res.on('close', () => {
      closed = true;
      clearTimeout(timer);
      open.delete(res);
    });
    const pump = () => {
      timer = null;
      while (!closed) {
        if (sent >= segment.length) {
          sequence++;
          segment = liveSegment(loop, sequence, this.config.time_jump, this.config.audio_gap);
          sent = 0;
        }
        const share = Math.min(1, (Date.now() - this.productionStart(sequence)) / SEGMENT_MS);
        const allowed = share >= 1 ? segment.length
          : Math.floor((segment.length * Math.max(share, 0)) / 188) * 188;
        if (allowed <= sent) {
          timer = setTimeout(pump, 40);
          return;
        }
        const more = res.write(segment.subarray(sent, allowed));
        sent = allowed;
        if (!more) {
          res.once('drain', pump);
          return;
        }
      }
    };
    pump();
  }
}

// The media are made once into the cache folder that holds the world's other media.
export function registerPanel(world) {
  const panel = new Panel(world, ensurePanelMedia(path.dirname(world.media.dir)));
  world.addRoute(/^\/player_api\.php$/, (ctx) => panel.api(ctx));
  world.addRoute(/^\/live\/([^/]+)\/([^/]+)\/(\d+)\.(m3u8|ts)$/, (ctx, m) => panel.live(ctx, m));
  world.addRoute(/^\/live\/([^/]+)\/([^/]+)\/(\d+)\/(\d+)\.ts$/, (ctx, m) => panel.segment(ctx, m));
  world.addRoute(/^\/live\/([^/]+)\/([^/]+)\/(\d+)\/(video|ac3|aac)\.m3u8$/,
    (ctx, m) => panel.renditionPlaylist(ctx, m));
  world.addRoute(/^\/live\/([^/]+)\/([^/]+)\/(\d+)\/(video|ac3|aac)\/(\d+)\.ts$/,
    (ctx, m) => panel.segment(ctx, [m[0], m[1], m[2], m[3], m[5]], m[4]));
  world.addOp('panel_config', (c) => panel.configure(c));
  world.addOp('panel_account', (c) => panel.setAccount(c));
  world.addOp('panel_fail', (c) => panel.addFailure(c));
  world.addOp('panel_epg', (c) => panel.setEpg(c));
  world.addOp('panel_info', () => panel.info());
  world.addOp('panel_reset', () => {
    panel.reset();
    return {};
  });
  return panel;
}
