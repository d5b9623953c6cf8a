// Test media made by FFmpeg from its own test sources: one MPEG-TS file with H.264 video and
// AAC audio, and the same cut into HLS segments (each a whole number of 188-byte packets).
import fs from 'node:fs';
import path from 'node:path';
import { ensureFolder, run } from './cache.mjs';

function build(dir) {
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    '-t', '8', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-g', '50', '-keyint_min', '50', '-sc_threshold', '0',
    '-c:a', 'aac', '-b:a', '64k', '-f', 'mpegts', 'media.ts'], dir);
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', 'media.ts', '-c', 'copy',
    '-f', 'segment', '-segment_time', '2', '-segment_format', 'mpegts', 'seg%03d.ts'], dir);
}

export function ensureMedia(cacheDir) {
  const dir = ensureFolder(cacheDir, 'media-v1', build);
  const segments = fs.readdirSync(dir).filter((n) => /^seg\d+\.ts$/.test(n)).sort()
    .map((n) => fs.readFileSync(path.join(dir, n)));
  return { dir, ts: fs.readFileSync(path.join(dir, 'media.ts')), segments };
}
