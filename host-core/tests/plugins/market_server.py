#!/usr/bin/env python3
"""A small HTTP(S) server on 127.0.0.1 for the marketplace download tests.

Usage: market_server.py [--tls CERT KEY] [--root DIR]
Prints the port it listens on as its first line, then serves until killed.

Routes (GET):
  /bytes/N          N bytes of 'a' with a Content-Length
  /chunked/N        N bytes of 'a', chunked, no length
  /status/CODE      that status with the body "status CODE page"
  /redirect?to=URL  302 to URL
  /slow/N           Content-Length N, 16 KiB every 50 ms
  /hold             a Content-Length of 40 MiB, 1 MiB sent, then nothing until the client goes
  /files/NAME       the file NAME under --root
"""
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse

ROOT = None
CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()

    def send_fill(self, n, delay=0.0, piece=CHUNK):
        while n > 0:
            k = min(n, piece)
            self.wfile.write(b"a" * k)
            self.wfile.flush()
            n -= k
            if delay:
                time.sleep(delay)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        try:
            if parts[1] == "bytes":
                n = int(parts[2])
                self.head(200, [("Content-Length", str(n))])
                self.send_fill(n)
            elif parts[1] == "chunked":
                n = int(parts[2])
                self.head(200, [("Transfer-Encoding", "chunked")])
                while n > 0:
                    k = min(n, CHUNK)
                    self.wfile.write(b"%x\r\n" % k + b"a" * k + b"\r\n")
                    n -= k
                self.wfile.write(b"0\r\n\r\n")
            elif parts[1] == "status":
                code = int(parts[2])
                body = b"status %d page" % code
                self.head(code, [("Content-Length", str(len(body)))])
                self.wfile.write(body)
            elif parts[1] == "redirect":
                to = urllib.parse.parse_qs(url.query)["to"][0]
                self.head(302, [("Location", to), ("Content-Length", "0")])
            elif parts[1] == "slow":
                n = int(parts[2])
                self.head(200, [("Content-Length", str(n))])
                self.send_fill(n, delay=0.05, piece=16384)
            elif parts[1] == "hold":
                self.head(200, [("Content-Length", str(40 << 20))])
                self.wfile.write(b"a" * (1 << 20))
                self.wfile.flush()
                self.connection.settimeout(60)
                self.connection.recv(1)  # returns when the client closes
            elif parts[1] == "files" and ROOT:
                name = urllib.parse.unquote("/".join(parts[2:]))
                path = os.path.join(ROOT, name)
                if not os.path.isfile(path):
                    body = b"missing"
                    self.head(404, [("Content-Length", str(len(body)))])
                    self.wfile.write(body)
                    return
                with open(path, "rb") as f:
                    data = f.read()
                self.head(200, [("Content-Length", str(len(data)))])
                self.wfile.write(data)
            else:
                body = b"unknown route"
                self.head(404, [("Content-Length", str(len(body)))])
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ROOT
    args = sys.argv[1:]
    tls = None
    while args:
        if args[0] == "--tls":
            tls = (args[1], args[2])
            args = args[3:]
        elif args[0] == "--root":
            ROOT = args[1]
            args = args[2:]
        else:
            raise SystemExit("unknown argument " + args[0])
    server = Server(("127.0.0.1", 0), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls[0], tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
