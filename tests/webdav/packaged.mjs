// The loopback WebDAV servers that self-hosting users run from Debian's packages, for the
// configuration sync tests:
//
//   node packaged.mjs rclone <folder>     rclone serve webdav
//   node packaged.mjs nginx <folder>      nginx with its DAV module and libnginx-mod-http-dav-ext
//   node packaged.mjs lighttpd <folder>   lighttpd with mod_webdav
//
// Writes its configuration into <folder> (which must exist), serves <folder>/root on a free port
// of 127.0.0.1, prints "listening <port>" once it accepts connections, and stops the server (by
// its pid) when its standard input ends or it is sent SIGTERM. Never the system service: its own
// configuration, pid, logs and temporary files, all inside <folder>; each server as it comes,
// without settings that would make it behave better than a user's would.
import fs from 'node:fs';
import path from 'node:path';
import { serve } from './launch.mjs';

const [kind, folder] = process.argv.slice(2);
if (!['rclone', 'nginx', 'lighttpd'].includes(kind) || !folder) {
  console.error('usage: node packaged.mjs rclone|nginx|lighttpd <folder>');
  process.exit(2);
}

const PROGRAMS = { rclone: '/usr/bin/rclone', nginx: '/usr/sbin/nginx', lighttpd: '/usr/sbin/lighttpd' };
const DAV_EXT = '/usr/lib/nginx/modules/ngx_http_dav_ext_module.so';
const LIGHTTPD_MODULES = '/usr/lib/lighttpd';

const dir = path.resolve(folder);
const root = path.join(dir, 'root');
const tmp = path.join(dir, 'tmp');
const log = path.join(dir, 'error.log');

// The program and its arguments for `port`, after writing what configuration it needs.
function command(port) {
  if (kind === 'rclone') {
    return [PROGRAMS.rclone, ['serve', 'webdav', root, '--addr', `127.0.0.1:${port}`,
      '--config', path.join(dir, 'rclone.conf'), '--cache-dir', tmp, '--log-file', log]];
  }
  if (kind === 'nginx') {
    const conf = path.join(dir, 'nginx.conf');
    fs.writeFileSync(conf, [
      `load_module ${DAV_EXT};`,
      'daemon off;',
      // One process as the user who started it: the served files stay that user's.
      'master_process off;',
      `pid ${path.join(dir, 'nginx.pid')};`,
      `error_log ${log} warn;`,
      'events { worker_connections 256; }',
      'http {',
      '  access_log off;',
      ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${path.join(tmp, t)};`),
      '  server {',
      `    listen 127.0.0.1:${port};`,
      `    root ${root};`,
      '    client_max_body_size 0;',
      '    location / {',
      '      dav_methods PUT DELETE MKCOL COPY MOVE;',
      '      dav_ext_methods PROPFIND OPTIONS;',
      '      dav_access user:rw group:rw all:r;',
      '    }',
      '  }',
      '}',
    ].join('\n') + '\n');
    return [PROGRAMS.nginx, ['-p', dir, '-e', log, '-c', conf]];
  }
  const conf = path.join(dir, 'lighttpd.conf');
  const lines = [
    `server.document-root = "${root}"`,
    'server.bind = "127.0.0.1"',
    `server.port = ${port}`,
    `server.errorlog = "${log}"`,
    `server.upload-dirs = ( "${tmp}" )`,
    // As Debian's lighttpd.conf and its 10-webdav.conf load them: the files are served by
    // mod_staticfile (which gives the entity tags), written by mod_webdav.
    'server.modules = ( "mod_webdav", "mod_staticfile" )',
    // Without content types lighttpd sends no entity tags at all.
    'include_shell "/usr/share/lighttpd/create-mime.conf.pl"',
    `webdav.sqlite-db-name = "${path.join(dir, 'webdav.db')}"`,
    'webdav.activate = "enable"',
    'webdav.is-readonly = "disable"',
  ];
  fs.writeFileSync(conf, lines.join('\n') + '\n');
  return [PROGRAMS.lighttpd, ['-D', '-m', LIGHTTPD_MODULES, '-f', conf]];
}

for (const d of [root, tmp]) fs.mkdirSync(d, { recursive: true });

await serve({ name: kind, command, log });
