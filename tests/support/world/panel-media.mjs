// The panel's channel media: a few 8-second loops made once by FFmpeg from its test sources,
// each cut into 2-second MPEG-TS segments that begin with a key frame (H.264 video with AAC
// audio, or with Dolby AC-3 or E-AC-3 audio, or no audio in the "silent" loop). The "alt*" loops
// are the parts of a channel whose master playlist offers its audio apart from the video: the
// video alone, and the same tone as AC-3 and as AAC. The "tsonly" loop runs 16 seconds and tells
// its own clock, as the saved recordings of the playback tests do (support/broadcast_media.h):
// squares in the picture and the pitch of its tone give the second of the loop, so a page can
// tell whether sound and picture play in step. A live channel plays its loop again and again;
// the time stamps of each pass are moved on by the loop's length, so players see one continuous
// stream.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ensureFolder, run } from './cache.mjs';

export const SEGMENT_MS = 2000;
const LOOP_SECONDS = 8;
// Samples of one audio frame: 8 seconds at 48 kHz hold a whole number of them (375 AAC frames, or
// 250 AC-3 or E-AC-3 frames), so every pass of a loop ends where its sound does.
const FRAME_SAMPLES = { aac: 1024, ac3: 1536, eac3: 1536 };
const AUDIO_RATE = { aac: '64k', ac3: '192k', eac3: '96k' };
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';

export const VARIANTS = {
  news: { video: 'testsrc2', tone: 440, label: 'NEWS' },
  sports: { video: 'smptehdbars', tone: 660, label: 'SPORTS' },
  movies: { video: 'testsrc', tone: 550, label: 'MOVIES' },
  silent: { video: 'testsrc2', tone: null, label: 'NO AUDIO' },
  tsonly: { video: 'rgbtestsrc', tone: 'clock', label: 'TS ONLY', seconds: 16 },
  plain: { video: 'testsrc2', tone: 880, label: 'FAKE WORLD' },
  ac3: { video: 'testsrc2', tone: 520, label: 'DOLBY AC-3', audio: 'ac3' },
  eac3: { video: 'testsrc2', tone: 600, label: 'DOLBY E-AC-3', audio: 'eac3' },
  altvideo: { video: 'smptebars', tone: null, label: 'AC-3 OR AAC' },
  altac3: { video: null, tone: 700, audio: 'ac3' },
  altaac: { video: null, tone: 700, audio: 'aac' },
};

function canLabel() {
  if (!fs.existsSync(FONT)) return false;
  try {
    const filters = execFileSync('ffmpeg', ['-hide_banner', '-filters'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    }).toString();
    return /\sdrawtext\s/.test(filters);
  } catch {
    return false;
  }
}

const loopSeconds = (variant) => variant.seconds ?? LOOP_SECONDS;

// The clock of a loop (support/broadcast_media.h has the same): second k sounds a tone of
// 400 + 40 k Hz; the picture holds a black plate with squares, in units of 1/45 of its height,
// square 0 always lit and square i + 1 lit when bit i of k is set.
const CLOCK_TONE = 'aevalsrc=0.5*sin(2*PI*(400+40*floor(t+0.0001))*t):s=48000';

function clockFilters(height, bits) {
  const u = height / 45;
  const box = (x, y, w, h, color) =>
    `drawbox=x=${x * u}:y=${y * u}:w=${w * u}:h=${h * u}:color=${color}:t=fill`;
  const filters = [box(2, 37, 36, 6, 'black'), box(3, 38, 4, 4, 'white')];
  for (let bit = 0; bit < bits; bit++) {
    const lit = `mod(floor((t+0.0001)/${2 ** bit}),2)`;
    filters.push(`${box(8 + 5 * bit, 38, 4, 4, 'white')}:enable='${lit}'`);
  }
  return filters;
}

function ffmpegArgs(name, variant, label) {
  const seconds = loopSeconds(variant);
  const args = ['ffmpeg', '-nostdin', '-loglevel', 'error', '-y'];
  if (variant.video) args.push('-f', 'lavfi', '-i', `${variant.video}=size=640x360:rate=25`);
  if (variant.tone === 'clock') args.push('-f', 'lavfi', '-i', CLOCK_TONE);
  else if (variant.tone) {
    args.push('-f', 'lavfi', '-i', `sine=frequency=${variant.tone}:sample_rate=48000`);
  }
  args.push('-t', String(seconds));
  const filters = [];
  if (variant.video && label) {
    filters.push(`drawtext=fontfile=${FONT}:text='${variant.label}':fontsize=36:` +
      'fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=8:x=24:y=24');
  }
  if (variant.video && variant.tone === 'clock') {
    filters.push(...clockFilters(360, Math.log2(seconds)));
  }
  if (filters.length) args.push('-vf', filters.join(','));
  if (variant.video) {
    args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '30', '-pix_fmt', 'yuv420p',
      '-g', '25', '-keyint_min', '25', '-sc_threshold', '0');
  }
  if (variant.tone) {
    const codec = variant.audio ?? 'aac';
    args.push('-c:a', codec, '-b:a', AUDIO_RATE[codec],
      '-frames:a', String((seconds * 48000) / FRAME_SAMPLES[codec]));
    // The loops that name their audio codec carry it in stereo, as broadcast Dolby audio comes.
    if (variant.audio) args.push('-ac', '2');
  }
  args.push('-f', 'hls', '-hls_time', String(SEGMENT_MS / 1000), '-hls_list_size', '0',
    '-hls_segment_filename', `${name}-%d.ts`, `${name}.m3u8`);
  return args;
}

const quote = (text) => `'${text.replace(/'/g, `'\\''`)}'`;

// All loops are encoded side by side: one shell runs every FFmpeg and fails if any failed.
function build(dir) {
  const label = canLabel();
  const lines = ['pids=()'];
  for (const [name, variant] of Object.entries(VARIANTS)) {
    lines.push(`${ffmpegArgs(name, variant, label).map(quote).join(' ')} & pids+=($!)`);
  }
  lines.push('fail=0', 'for p in "${pids[@]}"; do wait "$p" || fail=1; done', 'exit $fail');
  fs.writeFileSync(path.join(dir, 'build.sh'), lines.join('\n') + '\n');
  run('bash', ['build.sh'], dir);
}

// Worlds that start side by side on a new cache let one of them encode while the others wait
// for its folder, rather than all encoding the same loops at once. A lock left by a world that
// died is taken over once it is old.
const LOCK_STALE_MS = 120000;

function buildOnce(cacheDir, name) {
  const final = path.join(cacheDir, name);
  const lock = `${final}.lock`;
  fs.mkdirSync(cacheDir, { recursive: true });
  const pause = new Int32Array(new SharedArrayBuffer(4));
  while (!fs.existsSync(final)) {
    try {
      fs.writeFileSync(lock, String(process.pid), { flag: 'wx' });
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      let age = 0;
      try {
        age = Date.now() - fs.statSync(lock).mtimeMs;
      } catch {
        continue;
      }
      if (age > LOCK_STALE_MS) fs.rmSync(lock, { force: true });
      else Atomics.wait(pause, 0, 0, 200);
      continue;
    }
    try {
      return ensureFolder(cacheDir, name, build);
    } finally {
      fs.rmSync(lock, { force: true });
    }
  }
  return final;
}

export function ensurePanelMedia(cacheDir) {
  const dir = buildOnce(cacheDir, 'panel-media-v4');
  const loops = {};
  for (const [name, variant] of Object.entries(VARIANTS)) {
    const segments = [];
    for (let i = 0; i < (loopSeconds(variant) * 1000) / SEGMENT_MS; i++) {
      segments.push(fs.readFileSync(path.join(dir, `${name}-${i}.ts`)));
    }
    loops[name] = {
      segments, ccSteps: ccSteps(segments), base: firstStamp(segments[0]), gaps: new Map(),
    };
  }
  return loops;
}

// Per PID, how far one pass moves the continuity counter: the next pass must go on from where
// this one ended, or demuxers (FFmpeg among them) call the packets at the seam corrupt.
function ccSteps(segments) {
  const first = new Map();
  const last = new Map();
  for (const segment of segments) {
    for (let p = 0; p + 188 <= segment.length; p += 188) {
      if (!(segment[p + 3] & 0x10)) continue;
      const pid = ((segment[p + 1] & 0x1f) << 8) | segment[p + 2];
      if (!first.has(pid)) first.set(pid, segment[p + 3] & 0x0f);
      last.set(pid, segment[p + 3] & 0x0f);
    }
  }
  const steps = new Map();
  for (const [pid, cc] of first) steps.set(pid, (last.get(pid) + 1 - cc + 16) % 16);
  return steps;
}

// 33-bit time stamps: PTS and DTS in PES headers, the PCR base in adaptation fields.
const WRAP = 2 ** 33;

function readStamp(b, i) {
  return ((b[i] >> 1) & 0x07) * 2 ** 30 + ((b[i + 1] << 7) | (b[i + 2] >> 1)) * 2 ** 15 +
    ((b[i + 3] << 7) | (b[i + 4] >> 1));
}

function writeStamp(b, i, value) {
  const high = Math.floor(value / 2 ** 30);
  const mid = Math.floor(value / 2 ** 15) % 2 ** 15;
  const low = value % 2 ** 15;
  b[i] = (b[i] & 0xf1) | ((high & 0x07) << 1);
  b[i + 1] = mid >> 7;
  b[i + 2] = ((mid & 0x7f) << 1) | 1;
  b[i + 3] = low >> 7;
  b[i + 4] = ((low & 0x7f) << 1) | 1;
}

function shiftPcr(b, i, offset) {
  const base = b[i] * 2 ** 25 + b[i + 1] * 2 ** 17 + b[i + 2] * 2 ** 9 + b[i + 3] * 2 +
    (b[i + 4] >> 7);
  const moved = (base + offset) % WRAP;
  b[i] = Math.floor(moved / 2 ** 25) & 0xff;
  b[i + 1] = Math.floor(moved / 2 ** 17) & 0xff;
  b[i + 2] = Math.floor(moved / 2 ** 9) & 0xff;
  b[i + 3] = Math.floor(moved / 2) & 0xff;
  b[i + 4] = (b[i + 4] & 0x7f) | ((moved % 2) << 7);
}

// Where the payload of packet `p` starts (past its adaptation field), or -1 without one.
function payloadAt(b, p) {
  const control = (b[p + 3] >> 4) & 0x03;
  if (!(control & 0x01)) return -1;
  const at = control & 0x02 ? p + 5 + b[p + 4] : p + 4;
  return at < p + 188 ? at : -1;
}

// The PTS of the PES that starts in packet `p`, with whether it carries sound (MPEG or AAC
// audio stream ids, or the private stream that carries Dolby audio); null when none starts.
function unitAt(b, p) {
  const payload = payloadAt(b, p);
  if (!(b[p + 1] & 0x40) || payload < 0 || payload + 14 > p + 188) return null;
  if (b[payload] !== 0 || b[payload + 1] !== 0 || b[payload + 2] !== 1) return null;
  const stream = b[payload + 3];
  const pts = b[payload + 7] & 0x80 ? readStamp(b, payload + 9) : null;
  return { sound: stream === 0xbd || (stream >= 0xc0 && stream <= 0xdf), pts };
}

// The first PTS of a segment: where the clock of its loop starts.
function firstStamp(segment) {
  for (let p = 0; p + 188 <= segment.length; p += 188) {
    const unit = unitAt(segment, p);
    if (unit?.pts != null) return unit.pts;
  }
  return 0;
}

// The packets of segment `index` of `loop` that carry sound from before `seconds` into the
// segment (their packet numbers), and how many that is on each PID.
function soundBefore(loop, index, seconds) {
  const segment = loop.segments[index];
  const start = index * SEGMENT_MS * 90;
  const left = new Set();
  const counts = new Map();
  const leaving = new Map();
  for (let p = 0; p + 188 <= segment.length; p += 188) {
    if (payloadAt(segment, p) < 0) continue;
    const pid = ((segment[p + 1] & 0x1f) << 8) | segment[p + 2];
    const unit = unitAt(segment, p);
    if (unit) {
      leaving.set(pid, unit.sound && unit.pts != null &&
        unit.pts - loop.base - start < seconds * 90000);
    }
    if (leaving.get(pid)) {
      left.add(p);
      counts.set(pid, (counts.get(pid) ?? 0) + 1);
    }
  }
  return { left, counts };
}

// What `gap` leaves out of segment `sequence`: its sound packets, and how many sound packets on
// each PID were left out of the stream before it, whose counters the later packets close up.
function leftOut(loop, sequence, gap) {
  const length = loop.segments.length;
  const gcd = (a, b) => (b ? gcd(b, a % b) : a);
  const cycle = (gap.every * length) / gcd(gap.every, length);
  const key = `${gap.every}/${gap.seconds}`;
  let known = loop.gaps.get(key);
  if (!known) {
    // The segments of one cycle of the loop and the gaps, and the counts before each of them.
    known = { segments: [], before: [new Map()] };
    for (let i = 0; i < cycle; i++) {
      const silent = gap.seconds - (i % gap.every) * (SEGMENT_MS / 1000);
      const part = soundBefore(loop, i % length, silent);
      known.segments.push(part);
      const next = new Map(known.before[i]);
      for (const [pid, n] of part.counts) next.set(pid, (next.get(pid) ?? 0) + n);
      known.before.push(next);
    }
    loop.gaps.set(key, known);
  }
  const cycles = Math.floor(sequence / cycle);
  const before = new Map(known.before[sequence % cycle]);
  for (const [pid, n] of known.before[cycle]) before.set(pid, (before.get(pid) ?? 0) + cycles * n);
  return { left: known.segments[sequence % cycle].left, before };
}

// A copy of `segment` as it is in pass `pass`: time stamps moved on by `offset` ticks and
// continuity counters by the pass's steps. Packets in `gap.left` are left out, and each PID's
// counters close up over those and the `gap.before` left out earlier.
function shifted(segment, pass, offset, steps, gap = null) {
  if (pass === 0 && offset === 0 && !gap) return segment;
  const b = Buffer.from(segment);
  const kept = [];
  const closing = new Map(gap?.before ?? []);
  for (let p = 0; p + 188 <= b.length; p += 188) {
    if (b[p] !== 0x47) continue;
    const pid = ((b[p + 1] & 0x1f) << 8) | b[p + 2];
    if (gap?.left.has(p)) {
      closing.set(pid, (closing.get(pid) ?? 0) + 1);
      continue;
    }
    kept.push(p);
    const step = steps.get(pid) ?? 0;
    const back = closing.get(pid) ?? 0;
    b[p + 3] = (b[p + 3] & 0xf0) | (((((b[p + 3] & 0x0f) + pass * step - back) % 16) + 16) % 16);
    const control = (b[p + 3] >> 4) & 0x03;
    let payload = p + 4;
    if (control & 0x02) {
      const length = b[p + 4];
      if (length >= 7 && (b[p + 5] & 0x10)) shiftPcr(b, p + 6, offset);
      payload = p + 5 + length;
    }
    const unitStart = b[p + 1] & 0x40;
    if (!(control & 0x01) || !unitStart || payload + 19 > p + 188) continue;
    if (b[payload] !== 0 || b[payload + 1] !== 0 || b[payload + 2] !== 1) continue;
    const flags = b[payload + 7] >> 6;
    if (flags & 0x02) writeStamp(b, payload + 9, (readStamp(b, payload + 9) + offset) % WRAP);
    if (flags === 0x03) writeStamp(b, payload + 14, (readStamp(b, payload + 14) + offset) % WRAP);
  }
  if (!gap?.left.size) return b;
  return Buffer.concat(kept.map((p) => b.subarray(p, p + 188)));
}

// Segment `sequence` of a live channel playing `loop`: the loop's segment at that place, its
// time stamps moved on by the passes played before it, and by `jump.by` seconds for each
// `jump.every` segments when the source restarts that often. With `gap`, the sound drops out
// for `gap.seconds` from the start of each `gap.every` segments, while the picture and the
// programme clock go on, as a broadcast's sound drops out.
export function liveSegment(loop, sequence, jump = null, gap = null) {
  const { segments, ccSteps: steps } = loop;
  const pass = Math.floor(sequence / segments.length);
  const passTicks = segments.length * SEGMENT_MS * 90;
  const jumps = jump ? Math.floor(sequence / jump.every) * Math.round(jump.by * 90000) : 0;
  const offset = (((pass * passTicks + jumps) % WRAP) + WRAP) % WRAP;
  return shifted(segments[sequence % segments.length], pass, offset, steps,
    gap ? leftOut(loop, sequence, gap) : null);
}
