// A small file system of its own for the full-disk tests: a tmpfs mounted in a temporary folder
// (needs root, as CI runs), and a filler that takes its last byte.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './serve_harness.mjs';

// A fresh tmpfs of `mib` MiB, or the reason there is none.
export function mountSmallDisk(mib) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return { reason: 'mounting a small file system needs root' };
  }
  const dir = tempDir('velt-e2e-disk-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${mib}m,mode=0700`, 'tmpfs', dir], { stdio: 'pipe' });
  } catch (e) {
    return { reason: `mount -t tmpfs failed: ${String(e.stderr || e.message).trim()}` };
  }
  return {
    dir,
    unmount: () => {
      try { execFileSync('umount', ['-l', dir], { stdio: 'pipe' }); } catch {}
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Fills the file system of `file` to the last byte; returns the filler's size.
export function fill(file) {
  const fd = fs.openSync(file, 'a');
  try {
    for (const size of [1 << 20, 1 << 12, 1]) {
      const chunk = Buffer.alloc(size, 0x61);
      for (;;) {
        try { fs.writeSync(fd, chunk); } catch (e) {
          if (e.code === 'ENOSPC') break;
          throw e;
        }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return fs.statSync(file).size;
}

// A data root on a fresh small disk for test `t`, with the path of a filler beside it
// ({ root, filler }), unmounted when the test ends; null when the test was skipped for want of one.
export function dataRootOnSmallDisk(t, mib) {
  const disk = mountSmallDisk(mib);
  if (!disk.dir) {
    t.skip(disk.reason);
    return null;
  }
  t.after(disk.unmount);
  const root = path.join(disk.dir, 'root');
  fs.mkdirSync(root);
  return { root, filler: path.join(disk.dir, 'filler') };
}
