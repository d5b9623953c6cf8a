// The panel's channel media: a few 8-second loops made once by FFmpeg from its test sources,
// each cut into four 2-second MPEG-TS segments that begin with a key frame (H.264 video with AAC
// audio, or with Dolby AC-3 or E-AC-3 audio, or no audio in the "silent" loop). The "alt*" loops
// are the parts of a channel whose master playlist offers its audio apart from the video: the
// video alone, and the same tone as AC-3 and as AAC. A live channel plays its loop again and
// again; the time stamps of each pass are moved on by the loop's length, so players see one
// continuous stream.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ensureFolder, run } from './cache.mjs';

export const SEGMENT_MS = 2000;
const LOOP_SECONDS = 8;
const SEGMENTS_PER_LOOP = (LOOP_SECONDS * 1000) / SEGMENT_MS;
// 90 kHz clock ticks of one pass; 375 AAC frames of 1024 samples at 48 kHz fill it exactly, and
// so do 250 AC-3 or E-AC-3 frames of 1536 samples.
const LOOP_TICKS = LOOP_SECONDS * 90000;
const AUDIO_FRAMES = { aac: (LOOP_SECONDS * 48000) / 1024, ac3: (LOOP_SECONDS * 48000) / 1536 };
AUDIO_FRAMES.eac3 = AUDIO_FRAMES.ac3;
const AUDIO_RATE = { aac: '64k', ac3: '192k', eac3: '96k' };
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';

export const VARIANTS = {
  news: { video: 'testsrc2', tone: 440, label: 'NEWS' },
  sports: { video: 'smptehdbars', tone: 660, label: 'SPORTS' },
  movies: { video: 'testsrc', tone: 550, label: 'MOVIES' },
  silent: { video: 'testsrc2', tone: null, label: 'NO AUDIO' },
  tsonly: { video: 'rgbtestsrc', tone: 330, label: 'TS ONLY' },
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

function ffmpegArgs(name, variant, label) {
  const args = ['ffmpeg', '-nostdin', '-loglevel', 'error', '-y'];
  if (variant.video) args.push('-f', 'lavfi', '-i', `${variant.video}=size=640x360:rate=25`);
  if (variant.tone) args.push('-f', 'lavfi', '-i', `sine=frequency=${variant.tone}:sample_rate=48000`);
  args.push('-t', String(LOOP_SECONDS));
  if (variant.video && label) {
    args.push('-vf', `drawtext=fontfile=${FONT}:text='${variant.label}':fontsize=36:` +
      'fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=8:x=24:y=24');
  }
  if (variant.video) {
    args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '30', '-pix_fmt', 'yuv420p',
      '-g', '25', '-keyint_min', '25', '-sc_threshold', '0');
  }
  if (variant.tone) {
    const codec = variant.audio ?? 'aac';
    args.push('-c:a', codec, '-b:a', AUDIO_RATE[codec], '-frames:a', String(AUDIO_FRAMES[codec]));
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
  const dir = buildOnce(cacheDir, 'panel-media-v3');
  const loops = {};
  for (const name of Object.keys(VARIANTS)) {
    const segments = [];
    for (let i = 0; i < SEGMENTS_PER_LOOP; i++) {
      segments.push(fs.readFileSync(path.join(dir, `${name}-${i}.ts`)));
    }
    loops[name] = { segments, ccSteps: ccSteps(segments) };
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

// A copy of `segment` as it is in pass `pass`: time stamps moved on by `offset` ticks and
// continuity counters by the pass's steps.
function shifted(segment, pass, offset, steps) {
  if (pass === 0 && offset === 0) return segment;
  const b = Buffer.from(segment);
  for (let p = 0; p + 188 <= b.length; p += 188) {
    if (b[p] !== 0x47) continue;
    const pid = ((b[p + 1] & 0x1f) << 8) | b[p + 2];
    const step = steps.get(pid) ?? 0;
    b[p + 3] = (b[p + 3] & 0xf0) | (((b[p + 3] & 0x0f) + pass * step) % 16);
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
  return b;
}

// Segment `sequence` of a live channel playing `loop`: the loop's segment at that place, its
// time stamps moved on by the passes played before it, and by `jump.by` seconds for each
// `jump.every` segments when the source restarts that often.
export function liveSegment(loop, sequence, jump = null) {
  const { segments, ccSteps: steps } = loop;
  const pass = Math.floor(sequence / segments.length);
  const jumps = jump ? Math.floor(sequence / jump.every) * Math.round(jump.by * 90000) : 0;
  const offset = (((pass * LOOP_TICKS + jumps) % WRAP) + WRAP) % WRAP;
  return shifted(segments[sequence % segments.length], pass, offset, steps);
}
