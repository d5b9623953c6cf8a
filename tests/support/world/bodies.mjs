// Bodies the world can send, described in JSON so tests can ask for them.

// The packet pattern: an endless stream of 188-byte transport packets (sync byte 0x47, null PID)
// whose bytes tell their own position, so a test can check exactly which bytes arrived.
// tests/support/fake_world.cpp has the same function (pattern_bytes).
export function patternBytes(offset, count) {
  const out = Buffer.allocUnsafe(count);
  for (let n = 0; n < count; n++) {
    const i = offset + n;
    const k = Math.floor(i / 188);
    const j = i % 188;
    let b;
    if (j === 0) b = 0x47;
    else if (j === 1) b = 0x1f;
    else if (j === 2) b = 0xff;
    else if (j === 3) b = 0x10 | (k & 0x0f);
    else if (j < 8) b = Number((BigInt(k) >> BigInt(8 * (7 - j))) & 0xffn);
    else b = (k + j) & 0xff;
    out[n] = b;
  }
  return out;
}

// Replaces {https:N} and {http:N} with the origins of host N.
export function expand(text, world) {
  return text.replace(/\{(https|http):(\d+)\}/g, (_, scheme, n) => world.origin(scheme, Number(n)));
}

// A body part: a string (UTF-8 text), or one of {text}, {base64}, {hex}, {pattern: count,
// offset}, {repeat: text, count}, {media: 'ts'}, {segment: n}. An array joins its parts.
export function renderBody(spec, world) {
  if (spec === undefined || spec === null) return Buffer.alloc(0);
  if (Array.isArray(spec)) return Buffer.concat(spec.map((part) => renderBody(part, world)));
  if (typeof spec === 'string') return Buffer.from(expand(spec, world), 'utf8');
  if ('text' in spec) return Buffer.from(expand(spec.text, world), 'utf8');
  if ('base64' in spec) return Buffer.from(spec.base64, 'base64');
  if ('hex' in spec) return Buffer.from(spec.hex, 'hex');
  if ('pattern' in spec) return patternBytes(spec.offset ?? 0, spec.pattern);
  if ('repeat' in spec) return Buffer.from(expand(spec.repeat, world).repeat(spec.count), 'utf8');
  if ('media' in spec) return world.media.ts;
  if ('segment' in spec) return world.media.segments[spec.segment % world.media.segments.length];
  throw new Error('unknown body part');
}
