// A loopback WebDAV server over a folder, for the configuration sync tests.
//
//   node nephele.mjs <root> <port>
//
// Listens on 127.0.0.1 (port 0 picks a free one), prints "listening <port>" on standard output
// once it accepts connections, and serves until it is killed or its standard input ends.
// Entity tags are digests of the content, so a conditional write sees a change of content
// even within the same second.
import http from 'node:http';
import express from 'express';
import nepheleServer from 'nephele';
import FileSystemAdapter from '@nephele/adapter-file-system';
import Authenticator from '@nephele/authenticator-none';

const [root, portText = '0'] = process.argv.slice(2);
if (!root) {
  console.error('usage: node nephele.mjs <root> <port>');
  process.exit(2);
}

const app = express();
app.use(
  '/',
  nepheleServer({
    adapter: new FileSystemAdapter({ root, contentEtagMaxBytes: Infinity }),
    authenticator: new Authenticator(),
  }),
);

const server = http.createServer(app);
// Large bodies and slow test machines: never cut a request off on the server side.
server.requestTimeout = 0;
server.listen(Number(portText), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});

// The test that started us may die without killing us: end with our standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
