// A host that permission bits bind. Run as root (as CI runs), permission bits bind nothing, so
// the host is started through setpriv as the unprivileged user "nobody" (uid and gid 65534),
// from a copy of its binary in a folder that user can reach, and every folder it uses is handed
// to that user. Run as anyone else, the host runs as it is.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './serve_harness.mjs';

const NOBODY = 65534;

export function unprivileged(bin) {
  if (process.getuid() !== 0) return { bin, args: [], own: () => {} };
  const dir = tempDir('velt-e2e-bin-');
  fs.chmodSync(dir, 0o755);
  const copy = path.join(dir, path.basename(bin));
  fs.copyFileSync(bin, copy);
  fs.chmodSync(copy, 0o755);
  return {
    bin: 'setpriv',
    args: [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--', copy],
    // Hands the folders (and all they hold) to the unprivileged user.
    own: (...dirs) => {
      for (const d of dirs) execFileSync('chown', ['-R', `${NOBODY}:${NOBODY}`, d]);
    },
  };
}
