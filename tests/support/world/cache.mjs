// Things made once and shared by every world of a test run (certificates, media): each is built
// in a private folder and renamed into place, so worlds started side by side never see half of
// one and never fight over it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export function ensureFolder(cacheDir, name, build) {
  const final = path.join(cacheDir, name);
  if (fs.existsSync(final)) return final;
  fs.mkdirSync(cacheDir, { recursive: true });
  const tmp = `${final}.tmp-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
  fs.mkdirSync(tmp);
  try {
    build(tmp);
    fs.renameSync(tmp, final);
  } catch (err) {
    fs.rmSync(tmp, { recursive: true, force: true });
    // Another world finished the same folder first.
    if (!fs.existsSync(final)) throw err;
  }
  return final;
}

export function run(program, args, cwd) {
  execFileSync(program, args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}
