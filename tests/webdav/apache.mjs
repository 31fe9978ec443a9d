// A loopback WebDAV server on Debian's Apache (mod_dav_fs), for the configuration sync tests.
//
//   node apache.mjs <folder> [--digest]
//
// Writes httpd.conf into <folder> (which must exist and be empty), serves <folder>/root on a
// free port of 127.0.0.1, prints "listening <port>" once it accepts connections, and stops
// Apache when its standard input ends or it is sent SIGTERM. Not the system service: its own
// configuration, pid file, logs and lock database, all inside <folder>.
//
// By default Apache's entity tags come from size and modification time, and a file read within
// a second of its write gets a weak tag; --digest adds "FileETag Digest" (tags from the
// content), which makes conditional writes reliable.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { serve } from './launch.mjs';

const args = process.argv.slice(2);
const folder = args.find((a) => !a.startsWith('--'));
const digest = args.includes('--digest');
if (!folder) {
  console.error('usage: node apache.mjs <folder> [--digest]');
  process.exit(2);
}

const APACHE = process.env.VELT_APACHE2 || '/usr/sbin/apache2';
const MODULES = process.env.VELT_APACHE2_MODULES || '/usr/lib/apache2/modules';
const dir = path.resolve(folder);
const root = path.join(dir, 'root');
const lock = path.join(dir, 'lock');
const run = path.join(dir, 'run');
const asRoot = process.getuid && process.getuid() === 0;

function config(port) {
  const lines = [
    `ServerRoot "${dir}"`,
    `Listen 127.0.0.1:${port}`,
    `LoadModule mpm_event_module ${MODULES}/mod_mpm_event.so`,
    `LoadModule authz_core_module ${MODULES}/mod_authz_core.so`,
    `LoadModule dav_module ${MODULES}/mod_dav.so`,
    `LoadModule dav_fs_module ${MODULES}/mod_dav_fs.so`,
    'ServerName 127.0.0.1',
    `PidFile "${path.join(run, 'httpd.pid')}"`,
    `ErrorLog "${path.join(dir, 'error.log')}"`,
    'LogLevel warn',
    `DefaultRuntimeDir "${run}"`,
    `Mutex file:${run} default`,
    `DAVLockDB "${path.join(lock, 'DAVLock')}"`,
    'StartServers 1',
    'ServerLimit 1',
    'ThreadsPerChild 25',
    'MaxRequestWorkers 25',
    'MinSpareThreads 5',
    'MaxSpareThreads 25',
    'KeepAlive On',
    'MaxKeepAliveRequests 0',
    `DocumentRoot "${root}"`,
    `<Directory "${root}">`,
    '  Dav On',
    '  Require all granted',
    '</Directory>',
  ];
  if (asRoot) lines.push('User www-data', 'Group www-data');
  if (digest) lines.push('FileETag Digest');
  return lines.join('\n') + '\n';
}

for (const d of [root, lock, run]) fs.mkdirSync(d, { recursive: true });
if (asRoot) {
  // Apache's workers run as www-data: they own what they write and must reach it.
  fs.chmodSync(dir, 0o711);
  execFileSync('chown', ['-R', 'www-data:www-data', root, lock, run]);
}

await serve({
  name: 'apache2',
  command(port) {
    fs.writeFileSync(path.join(dir, 'httpd.conf'), config(port));
    return [APACHE, ['-f', path.join(dir, 'httpd.conf'), '-DFOREGROUND']];
  },
  log: path.join(dir, 'error.log'),
});
