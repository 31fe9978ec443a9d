// What the marketplace tests serve on 127.0.0.1: plug-in packages and an HTTP server to hand
// them out with a catalogue.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// A package (zip) with a manifest, its entry script and `padding` bytes of random data stored
// uncompressed, so that its size sets how long a slow download lasts. The entries carry a fixed
// time: without padding the same package has the same bytes (and checksum) on every run.
export function makePackage(work, id, version, permissions = [], padding = 0) {
  const file = path.join(work, `${id}-${version}.zip`);
  const manifest = JSON.stringify({ schemaVersion: 1, id, name: `Demo ${id}`, version, main: 'main.js', permissions });
  execFileSync('python3', ['-c', `import zipfile,sys,os
z=zipfile.ZipFile(sys.argv[1],'w')
def put(name, data):
    info=zipfile.ZipInfo(name, (2026,12,1,9,0,0))
    info.external_attr=0o644<<16
    z.writestr(info, data)
put('manifest.json', sys.argv[2])
put('main.js', 'module.exports = {};\\n')
n=int(sys.argv[3])
if n: put('pad.bin', os.urandom(n))
z.close()`, file, manifest, String(padding)]);
  return fs.readFileSync(file);
}

// An HTTP server on a free port of 127.0.0.1 that answers with `handle(req, res)`; `base` is its
// address once started.
export class LoopbackServer {
  constructor(handle) {
    this.server = http.createServer(handle);
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}
