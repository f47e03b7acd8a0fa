#!/usr/bin/python3
"""A stand-in for the update server: HTTPS on 127.0.0.1 with a certificate authority made at
start-up, two minisign key pairs ("main", the one the program trusts, and "other") and a route
table the tests fill.

As a program: update_server.py --dir DIR
  makes DIR/ca.pem (the test CA, to be trusted by the test alone) and the keys, serves, and
  prints one JSON line: {"base", "http_base", "ca_file", "pubkey", "other_pubkey"}; the two
  keys are the Base64 of the public-key files, as the updater's settings take them. It ends
  when its standard input closes. "http_base" is a plain-http listener on another port with
  the same routes (its requests are logged as "http: GET /path"), to show that the updater
  never uses it.
Control requests (over the same HTTPS server):
  POST /_control/routes  {PATH: ROUTE, ...}  adds or replaces routes
  POST /_control/sign    {"file", "key": "main"|"other", "legacy": false,
                          "comment": trusted comment, default "version:0.2.0"}
                         -> {"signature": Base64 of the .minisig text}
  GET  /_control/log     -> {"requests": ["GET /path", ...]} (control requests left out)
ROUTE: {"status": 200, "json": VALUE | "file": PATH | "body_b64": TEXT | "body": TEXT,
        "length": "announce" | "none" (ends by closing) | "chunked",
        "truncate": N (announce the whole length, send N bytes, then close),
        "chunk": bytes per write (default 16384), "delay": seconds between writes,
        "location": a Location header, "announce": N (a Content-Length of N, whatever follows)}
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def make_ca_and_cert(d):
    """A throw-away CA and a server certificate for 127.0.0.1 signed by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
        "-days", "2", "-subj", "/CN=Quillmote test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(f"{d}/server.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem",
        "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2",
        "-extfile", f"{d}/server.ext")


def make_keypair(d, name):
    """A minisign key pair without a password; returns the Base64 of the public-key file."""
    run("minisign", "-G", "-W", "-f", "-p", f"{d}/{name}.pub", "-s", f"{d}/{name}.key")
    with open(f"{d}/{name}.pub", "rb") as f:
        return base64.b64encode(f.read()).decode()


DEFAULT_COMMENT = "version:0.2.0"


def sign(d, path, key="main", legacy=False, comment=DEFAULT_COMMENT):
    """Signs `path` with key `key`; returns the Base64 of the .minisig text."""
    out = f"{path}.{key}.minisig"
    cmd = ["minisign", "-S", "-s", f"{d}/{key}.key", "-m", path, "-x", out, "-t", comment]
    if legacy:
        cmd.append("-l")
    run(*cmd)
    with open(out, "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateServer:
    def __init__(self, d):
        self.dir = d
        os.makedirs(d, exist_ok=True)
        make_ca_and_cert(d)
        self.pubkey = make_keypair(d, "main")
        self.other_pubkey = make_keypair(d, "other")
        self.ca_file = f"{d}/ca.pem"
        self.routes = {}
        self.log = []
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = 30  # a stalled client gives its thread back
            plain = False

            def log_message(self, *a):
                pass

            def do_GET(self):
                server.handle(self)

            def do_POST(self):
                server.handle(self)

        class PlainHandler(Handler):
            plain = True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{d}/server.pem", f"{d}/server.key")
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
        self.plain.daemon_threads = True
        self.http_base = f"http://127.0.0.1:{self.plain.server_address[1]}"
        self.plain_thread = threading.Thread(target=self.plain.serve_forever, daemon=True)
        self.plain_thread.start()

    def stop(self):
        for s in (self.httpd, self.plain):
            s.shutdown()
            s.server_close()

    def set_route(self, path, route):
        with self.lock:
            self.routes[path] = route

    def sign(self, path, key="main", legacy=False, comment=DEFAULT_COMMENT):
        return sign(self.dir, path, key, legacy, comment)

    def requests(self):
        with self.lock:
            return list(self.log)

    def handle(self, h):
        path = h.path.split("?", 1)[0]
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        if path.startswith("/_control/") and not h.plain:
            return self.control(h, path, body)
        with self.lock:
            self.log.append(("http: " if h.plain else "") + f"{h.command} {h.path}")
            route = self.routes.get(path)
        if route is None:
            return self.reply(h, 404, b"not found")
        self.serve(h, route)

    def control(self, h, path, body):
        try:
            req = json.loads(body or b"{}")
            if path == "/_control/routes":
                for p, r in req.items():
                    self.set_route(p, r)
                out = {}
            elif path == "/_control/sign":
                out = {"signature": self.sign(req["file"], req.get("key", "main"),
                                              req.get("legacy", False),
                                              req.get("comment", DEFAULT_COMMENT))}
            elif path == "/_control/log":
                out = {"requests": self.requests()}
            else:
                return self.reply(h, 404, b"unknown control")
        except Exception as e:  # the test sees what went wrong
            return self.reply(h, 500, str(e).encode())
        self.reply(h, 200, json.dumps(out).encode(), "application/json")

    def reply(self, h, status, body, ctype="text/plain"):
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def serve(self, h, route):
        status = route.get("status", 200)
        if "json" in route:
            body, ctype = json.dumps(route["json"]).encode(), "application/json"
        elif "file" in route:
            with open(route["file"], "rb") as f:
                body, ctype = f.read(), "application/octet-stream"
        elif "body_b64" in route:
            body, ctype = base64.b64decode(route["body_b64"]), "application/octet-stream"
        else:
            body, ctype = route.get("body", "").encode(), "text/plain"
        mode = route.get("length", "announce")
        chunk = int(route.get("chunk", 16384))
        delay = float(route.get("delay", 0))
        send = body[: route["truncate"]] if "truncate" in route else body

        h.send_response(status)
        if status != 204:
            h.send_header("Content-Type", ctype)
        if "location" in route:
            h.send_header("Location", route["location"])
        if "announce" in route:
            h.send_header("Content-Length", str(route["announce"]))
            h.send_header("Connection", "close")
            h.close_connection = True
        elif mode == "announce" and status != 204:
            h.send_header("Content-Length", str(len(body)))
        elif mode == "chunked":
            h.send_header("Transfer-Encoding", "chunked")
        if mode == "none" or "truncate" in route:
            h.send_header("Connection", "close")
            h.close_connection = True
        h.end_headers()
        if status == 204:
            return
        for i in range(0, len(send), chunk):
            piece = send[i:i + chunk]
            if mode == "chunked":
                h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                h.wfile.write(piece)
            h.wfile.flush()
            if delay:
                time.sleep(delay)
        if mode == "chunked" and "truncate" not in route:
            h.wfile.write(b"0\r\n\r\n")
        if "truncate" in route:
            # Drop the connection without TLS's closing message, as a broken link would.
            h.connection.shutdown(2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    server = UpdateServer(args.dir)
    print(json.dumps({"base": server.base, "http_base": server.http_base,
                      "ca_file": server.ca_file, "pubkey": server.pubkey,
                      "other_pubkey": server.other_pubkey}), flush=True)
    # Ends with its parent: the test holds our standard input open while it runs.
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
