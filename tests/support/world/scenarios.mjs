// General HTTP scenarios, driven by the address alone (no set-up needed):
//   /status/<code>?bytes=N        any status, with N pattern bytes as body
//   /bytes/<n>?chunked=1          n pattern bytes; chunked: without Content-Length
//   /chain/<n>/<rest>             n redirects (302, relative) in a row, then /<rest>
//   /redirect?to=URL&code=302     one redirect to URL ({https:N} and {http:N} expand)
//   /silent                       reads the request and never answers
//   /stall?bytes=N&length=M       head (Content-Length M when given), N pattern bytes, silence
//   /cut?bytes=N&length=M         head, N pattern bytes, then the connection is destroyed
//   /echo                         the request as JSON: method, path, httpVersion, headers
//   /set-cookie?then=PATH         sets a cookie, then redirects to PATH (or answers 200)
//   /ts/endless?source=media|pattern&rate=BYTES_PER_SECOND&limit=N
//                                 an endless TS body (looped test media, or the pattern),
//                                 paced at `rate` or as fast as the client reads, ending
//                                 normally after `limit` bytes when given
//   /ts/media                     the test media file, whole
import { patternBytes } from './bodies.mjs';

const CHUNK = 65536;

function intParam(url, name, fallback) {
  const value = url.searchParams.get(name);
  return value === null ? fallback : Number(value);
}

export function streamBody(ctx, source, { rate, limit }) {
  const { res } = ctx;
  let offset = 0;
  let closed = false;
  res.on('close', () => { closed = true; });
  const started = Date.now();
  const pump = () => {
    while (!closed) {
      let size = CHUNK;
      if (limit !== undefined) size = Math.min(size, limit - offset);
      if (size <= 0) return res.end();
      if (rate) {
        const allowed = Math.floor(((Date.now() - started) / 1000) * rate) + Math.min(rate, CHUNK);
        size = Math.min(size, allowed - offset);
        if (size <= 0) {
          setTimeout(pump, 20);
          return;
        }
      }
      const ok = res.write(source(offset, size));
      offset += size;
      if (!ok) {
        res.once('drain', pump);
        return;
      }
    }
  };
  pump();
}

export function loopedSource(buffer) {
  return (offset, size) => {
    const out = Buffer.allocUnsafe(size);
    let written = 0;
    while (written < size) {
      const at = (offset + written) % buffer.length;
      const n = Math.min(size - written, buffer.length - at);
      buffer.copy(out, written, at, at + n);
      written += n;
    }
    return out;
  };
}

export function registerScenarios(world) {
  world.addRoute(/^\/status\/(\d{3})$/, (ctx, m) => {
    world.serve(ctx, { status: Number(m[1]), body: { pattern: intParam(ctx.url, 'bytes', 0) } });
  });

  world.addRoute(/^\/bytes\/(\d+)$/, (ctx, m) => {
    world.serve(ctx, {
      status: 200, chunked: ctx.url.searchParams.has('chunked'), body: { pattern: Number(m[1]) },
    });
  });

  world.addRoute(/^\/chain\/(\d+)(\/.*)$/, (ctx, m) => {
    const left = Number(m[1]);
    const rest = m[2] + ctx.url.search;
    if (left === 0) return world.dispatch(ctx, m[2]);
    world.serve(ctx, { status: 302, headers: { Location: `/chain/${left - 1}${rest}` } });
  });

  world.addRoute(/^\/redirect$/, (ctx) => {
    world.serve(ctx, {
      status: intParam(ctx.url, 'code', 302), headers: { Location: ctx.url.searchParams.get('to') },
    });
  });

  world.addRoute(/^\/silent$/, () => {});

  const partial = (ctx, extra) => {
    const length = ctx.url.searchParams.get('length');
    world.serve(ctx, {
      status: 200, ...extra,
      headers: length === null ? {} : { 'Content-Length': length },
      body: { pattern: intParam(ctx.url, 'bytes', 0) },
    });
  };
  world.addRoute(/^\/stall$/, (ctx) => partial(ctx, { stall: true }));
  world.addRoute(/^\/cut$/, (ctx) => partial(ctx, { cut: true }));

  world.addRoute(/^\/echo$/, (ctx) => {
    const { method, path, httpVersion, headers } = ctx.entry;
    world.serve(ctx, {
      status: 200, headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, path, httpVersion, headers }),
    });
  });

  world.addRoute(/^\/set-cookie$/, (ctx) => {
    const then = ctx.url.searchParams.get('then');
    const headers = { 'Set-Cookie': 'session=fake-world; Path=/' };
    if (then) headers.Location = then;
    world.serve(ctx, { status: then ? 302 : 200, headers });
  });

  world.addRoute(/^\/ts\/endless$/, (ctx) => {
    const source = ctx.url.searchParams.get('source') === 'pattern'
      ? patternBytes : loopedSource(world.media.ts);
    ctx.res.writeHead(200, { 'Content-Type': 'video/mp2t' });
    const limit = ctx.url.searchParams.get('limit');
    streamBody(ctx, source, {
      rate: intParam(ctx.url, 'rate', 0), limit: limit === null ? undefined : Number(limit),
    });
  });

  world.addRoute(/^\/ts\/media$/, (ctx) => {
    world.serve(ctx, { status: 200, headers: { 'Content-Type': 'video/mp2t' }, body: { media: 'ts' } });
  });
}
