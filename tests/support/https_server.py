#!/usr/bin/env python3
"""A local HTTPS server for the catalogue and window tests; listens on 127.0.0.1 only.

Makes a throw-away CA and a server certificate for 127.0.0.1 and localhost (or the one host name
--name) in --certs with openssl, prints "PORT <n>" once it listens, and serves files below --root.
The first path segment names how:

  /files/<path>                 200 with the file
  /gzip/<path>, /deflate/<path> 200 with the file, content-encoded
  /status/<code>/<file>/...     that status with the file as body, and the header lines of
                                <file without extension>.headers when that exists
  /redirect/<n>/<rest>          302 to /redirect/<n-1>/<rest>, and at 0 to /<rest>
  /to-http/<rest>               302 to http://127.0.0.1:<port>/<rest>
  /slow/<ms>/<rest>             waits, then answers as /<rest>
  /drop/<path>                  sends half the body, then closes the connection
  /stall/<path>                 sends half the body, then sends nothing for 30 s
  /headers                      200 with the request's header lines as body
  /large/<n>/...                200 with a JSON array of n bytes (n >= 2), made on the fly
  /chunked/<rest>               answers as /<rest>, the body in chunks and without a length
  /etag/<tag>/<rest>            304 when the request's If-None-Match is "<tag>", else answers as
                                /<rest> with that ETag
  /to-host/<host>/<rest>        302 to https://<host>:<port>/<rest> (localhost is another host
                                name for the same server)

With --requests FILE every request adds a line to FILE: its host, path, Authorization and
If-None-Match headers, tab-separated ("-" for a header it lacked).

Ends when its standard input closes, so it never outlives the test that started it.
"""
import argparse
import gzip
import http.server
import os
import pathlib
import ssl
import subprocess
import sys
import threading
import time
import zlib

STALL_S = 30


def make_certs(folder: pathlib.Path, name) -> None:
    folder.mkdir(parents=True, exist_ok=True)

    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", f"/CN=catalogue test CA {folder.name}")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={name or '127.0.0.1'}")
    # By default the address and localhost, which is another host name for the same server.
    names = "IP:127.0.0.1,DNS:localhost" if name is None else ("IP:" if name.replace(".", "").isdigit() else "DNS:") + name
    (folder / "server.ext").write_text(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    root: pathlib.Path
    requests = None  # the file that lists the requests, when asked for
    requests_lock = threading.Lock()

    def log_message(self, *args) -> None:
        pass

    def handle(self) -> None:
        # A client that stops reading (an answer past its limit) is no fault of the server's.
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError):
            pass

    chunked = False
    etag = None  # sent with the answer when set

    def do_GET(self) -> None:
        if self.requests is not None:
            fields = [self.headers.get("Host", "-"), self.path, self.headers.get("Authorization", "-"),
                      self.headers.get("If-None-Match", "-")]
            with self.requests_lock, open(self.requests, "a") as listed:
                listed.write("\t".join(fields) + "\n")
        # A query (as signed storage addresses carry) does not change what is served.
        self.route(self.path.partition("?")[0].lstrip("/"))

    def route(self, path: str) -> None:
        kind, _, rest = path.partition("/")
        if kind == "files":
            self.send_file(rest)
        elif kind == "gzip":
            self.send_file(rest, "gzip", gzip.compress)
        elif kind == "deflate":
            self.send_file(rest, "deflate", zlib.compress)
        elif kind == "status":
            code, _, rest = rest.partition("/")
            self.send_status(int(code), rest.partition("/")[0])
        elif kind == "redirect":
            count, _, rest = rest.partition("/")
            left = int(count)
            self.redirect(f"/redirect/{left - 1}/{rest}" if left > 0 else f"/{rest}")
        elif kind == "to-http":
            self.redirect(f"http://127.0.0.1:{self.server.server_address[1]}/{rest}")
        elif kind == "slow":
            ms, _, rest = rest.partition("/")
            time.sleep(int(ms) / 1000)
            self.route(rest)
        elif kind in ("drop", "stall"):
            self.send_half(rest, kind)
        elif kind == "headers":
            self.send_body(200, str(self.headers).encode())
        elif kind == "large":
            size = int(rest.partition("/")[0])
            self.send_body(200, b"[" + b" " * (size - 2) + b"]")
        elif kind == "chunked":
            # Chunks are HTTP/1.1's; the connection still ends with the answer.
            self.chunked = True
            self.protocol_version = "HTTP/1.1"
            self.close_connection = True
            self.route(rest)
        elif kind == "etag":
            tag, _, rest = rest.partition("/")
            self.etag = f'"{tag}"'
            if self.headers.get("If-None-Match") == self.etag:
                self.send_response(304)
                self.send_header("ETag", self.etag)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.route(rest)
        elif kind == "to-host":
            host, _, rest = rest.partition("/")
            self.redirect(f"https://{host}:{self.server.server_address[1]}/{rest}")
        else:
            self.send_body(404, b"404: Not Found")

    def read(self, name: str):
        file = self.root / name
        return file.read_bytes() if file.is_file() else None

    def send_body(self, code: int, body: bytes, headers=()) -> None:
        self.send_response(code)
        for key, value in headers:
            self.send_header(key, value)
        if self.etag:
            self.send_header("ETag", self.etag)
        if not self.chunked:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        for at in range(0, len(body), 1 << 16):
            piece = body[at:at + (1 << 16)]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def send_file(self, name: str, encoding=None, encode=None) -> None:
        body = self.read(name)
        if body is None:
            self.send_body(404, b"404: Not Found")
        elif encoding:
            self.send_body(200, encode(body), [("Content-Encoding", encoding)])
        else:
            self.send_body(200, body)

    def send_status(self, code: int, name: str) -> None:
        headers = []
        header_file = self.read(os.path.splitext(name)[0] + ".headers")
        if header_file:
            for line in header_file.decode().splitlines()[1:]:
                key, _, value = line.partition(":")
                if key and key.lower() != "content-length":
                    headers.append((key, value.strip()))
        self.send_body(code, self.read(name) or b"", headers)

    def redirect(self, location: str) -> None:
        self.send_body(302, b"", [("Location", location)])

    def send_half(self, name: str, kind: str) -> None:
        body = self.read(name) or b""
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        if kind == "stall":
            time.sleep(STALL_S)
        self.close_connection = True
        self.connection.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, type=pathlib.Path)
    parser.add_argument("--certs", required=True, type=pathlib.Path)
    parser.add_argument("--requests", type=pathlib.Path)
    parser.add_argument("--name", help="the one address or host name the certificate is for "
                                       "(default: 127.0.0.1 and localhost)")
    args = parser.parse_args()
    Handler.requests = args.requests

    make_certs(args.certs, args.name)
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.certs / "server.pem", args.certs / "server.key")
    # The handshake then happens in each request's thread, not in the accepting loop.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
