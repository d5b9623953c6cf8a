// Live HLS channels. A channel is made by the control operation "live_hls":
//   {op: "live_hls", name, window: 5, start: 0, advance: "fetch" | "time" | "none", step: 1,
//    segment_ms: 2000, target: 2, segments: "media" | "pattern", segment_bytes: 9400,
//    absolute: false, segment_host: <host index>, end_list: false}
// which answers {created}: the channel's start by the world's clock (ms since the epoch), from
// which segment n enters the playlist at created + (n - start - window + 1) * segment_ms
// ("time"). Served at
//   /hls/<name>/index.m3u8     media playlist: a window of `window` segments starting at the
//                              media sequence, which moves `step` on after every fetch
//                              ("fetch"), with the clock every segment_ms ("time"), or never
//   /hls/<name>/master.m3u8    master playlist whose first variant is index.m3u8
//   /hls/<name>/seg/<n>.ts     segment n: test media (looped) or pattern bytes of its place
// Segment addresses are relative, or absolute on host `segment_host` when `absolute`.
// The channel "vod" always exists: the test media's segments, complete (end_list).
import { patternBytes } from './bodies.mjs';

export function registerHls(world) {
  const channels = new Map();

  const define = (c) => {
    if (!c.name || !/^[\w-]+$/.test(c.name)) throw new Error('live_hls needs a simple name');
    channels.set(c.name, {
      window: c.window ?? 5, start: c.start ?? 0, advance: c.advance ?? 'fetch', step: c.step ?? 1,
      segmentMs: c.segment_ms ?? 2000, target: c.target ?? 2, segments: c.segments ?? 'media',
      segmentBytes: c.segment_bytes ?? 188 * 50, absolute: !!c.absolute,
      segmentHost: c.segment_host, endList: !!c.end_list, created: Date.now(), fetches: 0,
    });
    return { created: channels.get(c.name).created };
  };
  world.addOp('live_hls', define);
  define({
    name: 'vod', window: world.media.segments.length, advance: 'none', end_list: true,
    target: 2,
  });

  const channel = (ctx, name) => {
    const found = channels.get(name);
    if (!found) world.serve(ctx, { status: 404, body: 'no such channel' });
    return found;
  };

  const firstSequence = (ch) => {
    if (ch.advance === 'time') return ch.start + Math.floor((Date.now() - ch.created) / ch.segmentMs);
    if (ch.advance === 'fetch') return ch.start + ch.fetches * ch.step;
    return ch.start;
  };

  world.addRoute(/^\/hls\/([\w-]+)\/index\.m3u8$/, (ctx, m) => {
    const ch = channel(ctx, m[1]);
    if (!ch) return;
    const first = firstSequence(ch);
    ch.fetches++;
    const host = ch.segmentHost ?? ctx.host;
    const base = ch.absolute ? `${world.origin('https', host)}/hls/${m[1]}/` : '';
    const lines = ['#EXTM3U', '#EXT-X-VERSION:3', `#EXT-X-TARGETDURATION:${ch.target}`,
      `#EXT-X-MEDIA-SEQUENCE:${first}`];
    for (let n = first; n < first + ch.window; n++) {
      lines.push(`#EXTINF:${(ch.segmentMs / 1000).toFixed(3)},`, `${base}seg/${n}.ts`);
    }
    if (ch.endList) lines.push('#EXT-X-ENDLIST');
    world.serve(ctx, {
      status: 200, headers: { 'Content-Type': 'application/vnd.apple.mpegurl' },
      body: lines.join('\n') + '\n',
    });
  });

  world.addRoute(/^\/hls\/([\w-]+)\/master\.m3u8$/, (ctx, m) => {
    if (!channel(ctx, m[1])) return;
    world.serve(ctx, {
      status: 200, headers: { 'Content-Type': 'application/vnd.apple.mpegurl' },
      body: '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x180\nindex.m3u8\n' +
        '#EXT-X-STREAM-INF:BANDWIDTH=400000\nindex.m3u8?low\n',
    });
  });

  world.addRoute(/^\/hls\/([\w-]+)\/seg\/(\d+)\.ts$/, (ctx, m) => {
    const ch = channel(ctx, m[1]);
    if (!ch) return;
    const n = Number(m[2]);
    const body = ch.segments === 'pattern'
      ? { pattern: ch.segmentBytes, offset: n * ch.segmentBytes } : { segment: n };
    world.serve(ctx, { status: 200, headers: { 'Content-Type': 'video/mp2t' }, body });
  });
}
