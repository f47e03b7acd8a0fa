#!/usr/bin/python3
"""A local stand-in for the transcription service.

Endpoints (every /v1 call needs "Authorization: Bearer <token>"):
  POST /v1/transcribe            multipart form: "audio" (a WAV, "recording.wav",
                                 "audio/wav"), optional "language" and "initial_prompt";
                                 answers a TranscribeResponse
  GET  /v1/account               the account
  POST /v1/billing/topup         {"kind": "topup", "amountVnd": N} or {"kind": "subscription"}
                                 -> {"paymentId", "amountVnd", "code", "qrUrl", "status"}
  GET  /v1/billing/payment/{id}  {"paymentId", "status"}: "pending" until the
                                 "paymentPolls"-th poll (2), then "paymentOutcome" ("paid":
                                 the wallet or the subscription changes; or "expired")
  GET  /qr/{id}.svg              a stand-in QR picture
  GET  /auth/google/start        302 to quillmote://auth?token=<token>

Test control (no token needed):
  GET  /__requests               JSON list of every request received (method, path, query,
                                 headers, body as text or base64, parsed parts, handling time)
  POST /__reset                  forget requests and faults
  POST /__script                 JSON: {"text": ..., "seconds": ..., "chargedVnd": ...,
                                 "token": ..., "account": {...members to change},
                                 "paymentPolls": N, "paymentOutcome": "paid"|"expired",
                                 "faults": [FAULT, ...]}
  GET  /__stats                  {"requests": N, "lastHandlingMs": ..., "lastReceiveMs": ...}

A FAULT applies to the next matching request and is then used up ("times", default 1; -1 for
every request). Its fields: "path" (prefix to match, default any), "status" (answer this
status), "body" (the body text), "bodySize" (a body of N bytes of "x"), "contentType",
"delayMs" (wait before the head), "bodyDelayMs" (wait after the head), "redirectLoop" (true:
answer 302 to itself forever), "redirectTo" (302 to this location), "dropMidBody" (send the
head and part of the body, then close), "noAnswer" (read the request and never answer),
"readStep" with "readEveryMs" (read the request's body that many bytes at a time, one step every
so many milliseconds, as a slow uplink or a trickling service takes it; then answer as usual).

The same faults can be given on the command line: --fault '{"status": 500}' (repeatable).
With --tls-cert and --tls-key it serves HTTPS.
The port (0: chosen) is printed on stdout as "PORT <n>" once the server listens.

Every answer carries "X-Service-Time-Ms": the time from the request's head to the answer,
reading the body included, as a float; /__stats gives it for the last request
("lastHandlingMs") and the part spent reading the body ("lastReceiveMs").
"""

import argparse
import base64
import email.parser
import email.policy
import json
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_TOKEN = "test-token"


class State:
    def __init__(self, token, text):
        self.lock = threading.RLock()
        self.token = token
        self.default_text = text
        self.reset()

    def reset(self):
        with self.lock:
            self.requests = []
            self.faults = []
            self.text = self.default_text
            self.seconds = None
            self.charged = 0.0
            self.payments = {}
            self.account = new_account()
            self.payment_polls = 2
            self.payment_outcome = "paid"
            self.last_handling_ms = 0.0
            self.last_receive_ms = 0.0
            self.next_payment = 1

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                if path.startswith(f.get("path", "")):
                    times = f.get("times", 1)
                    if times != -1:
                        f["times"] = times - 1
                        if f["times"] <= 0:
                            self.faults.remove(f)
                    return f
        return None


SUBSCRIPTION_VND = 49999

# A stand-in picture for the payment's QR code.
QR_SVG = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges">'
          '<rect width="21" height="21" fill="#fff"/>'
          '<path d="M0 0h7v7H0zM14 0h7v7h-7zM0 14h7v7H0zM9 9h3v3H9zM15 15h3v3h-3z" fill="#000"/>'
          '</svg>')


def new_account():
    return {
        "userId": "u-1",
        "email": "lan@example.com",
        "name": "Nguyễn Thị Lan",
        "avatarUrl": None,
        "freeRemainingSeconds": 450.0,
        "walletBalanceVnd": 50000.0,
        "subscription": {"active": False, "renewsAt": None},
    }


def parse_multipart(content_type, body):
    """Returns the parts in order as dicts, or raises ValueError."""
    if not content_type.startswith("multipart/form-data; boundary="):
        raise ValueError("content type is not multipart/form-data: " + content_type)
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not msg.is_multipart():
        raise ValueError("body is not multipart")
    parts = []
    for p in msg.iter_parts():
        disp = p.get("Content-Disposition", "")
        data = p.get_payload(decode=True) or b""
        parts.append({
            "name": p.get_param("name", header="content-disposition"),
            "filename": p.get_filename(),
            "contentType": p.get("Content-Type"),
            "disposition": str(disp),
            "size": len(data),
            "data": data,
        })
    return parts


def check_wav(data):
    if len(data) < 44 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        return "not a RIFF/WAVE file"
    fmt, channels, rate, _, _, bits = struct.unpack("<HHIIHH", data[20:36])
    if data[12:16] != b"fmt " or fmt != 1 or channels != 1 or bits != 16:
        return "not mono 16-bit PCM"
    if data[36:40] != b"data":
        return "no data chunk"
    size = struct.unpack("<I", data[40:44])[0]
    if size != len(data) - 44:
        return "data size %d does not match %d bytes" % (size, len(data) - 44)
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-service"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_service: " + fmt % args + "\n")

    # --- plumbing -----------------------------------------------------------------------

    def read_body(self, fault=None):
        """The request's body; None when the client gave up before a paced read ended."""
        n = int(self.headers.get("Content-Length") or 0)
        step = (fault or {}).get("readStep")
        if not step:
            return self.rfile.read(n) if n else b""
        chunks, left = [], n
        while left > 0:
            chunk = self.rfile.read(min(step, left))
            if not chunk:
                return None
            chunks.append(chunk)
            left -= len(chunk)
            time.sleep(fault.get("readEveryMs", 1000) / 1000)
        return b"".join(chunks)

    def send(self, status, body=b"", content_type="application/json", extra=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        ms = (time.perf_counter() - self.t0) * 1000
        if not self.path.startswith("/__"):
            with self.server.state.lock:
                self.server.state.last_handling_ms = ms
        self.send_header("X-Service-Time-Ms", "%.3f" % ms)
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, value):
        self.send(status, json.dumps(value, ensure_ascii=False))

    def record(self, body, parts=None, error=None):
        try:
            text = body.decode("utf-8")
            enc = "text"
        except UnicodeDecodeError:
            text = base64.b64encode(body).decode()
            enc = "base64"
        if len(body) > 1 << 20:
            text, enc = "", "omitted"
        entry = {
            "method": self.command,
            "path": urllib.parse.urlsplit(self.path).path,
            "rawPath": self.path,
            "query": urllib.parse.urlsplit(self.path).query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "bodyLength": len(body),
            "body": text,
            "bodyEncoding": enc,
            "parts": [{k: v for k, v in p.items() if k != "data"} |
                      ({"text": p["data"].decode("utf-8", "replace")} if p["size"] < 4096 else {})
                      for p in (parts or [])],
            "error": error,
        }
        with self.server.state.lock:
            self.server.state.requests.append(entry)

    def authorised(self):
        want = "Bearer " + self.server.state.token
        return self.headers.get("Authorization") == want

    # --- dispatch -----------------------------------------------------------------------

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        # The service's own time runs from the request's head to the answer, reading the body
        # included; the reading alone is reported too ("receiveMs").
        self.t0 = time.perf_counter()
        path = urllib.parse.urlsplit(self.path).path
        fault = None if path.startswith("/__") else self.server.state.take_fault(path)
        try:
            body = self.read_body(fault)
        except ConnectionError:
            body = None
        if body is None:
            self.close_connection = True
            return
        receive_ms = (time.perf_counter() - self.t0) * 1000
        if not path.startswith("/__"):
            with self.server.state.lock:
                self.server.state.last_receive_ms = receive_ms
        if path.startswith("/__"):
            return self.control(path, body)
        if fault is not None:
            if self.apply_fault(fault, body):
                return
        self.serve(path, body)

    def control(self, path, body):
        st = self.server.state
        if path == "/__requests":
            with st.lock:
                return self.send_json(200, st.requests)
        if path == "/__reset":
            st.reset()
            return self.send_json(200, {"ok": True})
        if path == "/__script":
            cfg = json.loads(body or b"{}")
            fields = {"text": "text", "seconds": "seconds", "chargedVnd": "charged",
                      "token": "token", "paymentPolls": "payment_polls",
                      "paymentOutcome": "payment_outcome"}
            with st.lock:
                for key, attr in fields.items():
                    if key in cfg:
                        setattr(st, attr, cfg[key])
                if "account" in cfg:
                    st.account.update(cfg["account"])
                st.faults.extend(cfg.get("faults", []))
            return self.send_json(200, {"ok": True})
        if path == "/__stats":
            with st.lock:
                return self.send_json(200, {"requests": len(st.requests),
                                            "lastHandlingMs": st.last_handling_ms,
                                            "lastReceiveMs": st.last_receive_ms})
        self.send_json(404, {"error": "no such control"})

    def apply_fault(self, f, body):
        """Answers by the fault; False when the request is then to be served as usual."""
        if f.get("redirectLoop"):
            n = int(urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                    .get("hop", ["0"])[0])
            if n >= f.get("hops", 1 << 30):
                return False
        if (not f.get("redirectLoop") and "redirectTo" not in f and "bodySize" not in f
                and "body" not in f and "status" not in f and not f.get("noAnswer")
                and not f.get("dropMidBody")):
            time.sleep(f.get("delayMs", 0) / 1000)
            return False
        self.record(body, error="fault")
        self.answer_fault(f)
        return True

    def answer_fault(self, f):
        if f.get("noAnswer"):
            # Keep the connection open without a word until the client gives up.
            self.close_connection = True
            deadline = time.monotonic() + f.get("holdSeconds", 120)
            while time.monotonic() < deadline:
                time.sleep(0.05)
                if self.server.stopping:
                    break
            return
        time.sleep(f.get("delayMs", 0) / 1000)
        if f.get("redirectLoop"):
            n = int(urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                    .get("hop", ["0"])[0])
            # Put the fault back so that the next hop redirects again.
            with self.server.state.lock:
                self.server.state.faults.insert(0, dict(f, times=1))
            target = urllib.parse.urlsplit(self.path).path + "?hop=%d" % (n + 1)
            return self.send(302, b"", content_type=None, extra={"Location": target})
        if "redirectTo" in f:
            return self.send(f.get("status", 302), b"", content_type=None,
                             extra={"Location": f["redirectTo"]})
        status = f.get("status", 200)
        if "bodySize" in f:
            body = b"x" * f["bodySize"]
        else:
            body = f.get("body", "").encode()
        ctype = f.get("contentType", "text/plain; charset=utf-8")
        if f.get("dropMidBody") or f.get("bodyDelayMs"):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(max(len(body), 100)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if f.get("bodyDelayMs"):
                time.sleep(f["bodyDelayMs"] / 1000)
                try:
                    self.wfile.write(body[len(body) // 2:])
                except OSError:
                    pass
            self.close_connection = True
            return
        self.send(status, body, content_type=ctype)

    def serve(self, path, body):
        st = self.server.state
        if path == "/auth/google/start":
            self.record(body)
            q = urllib.parse.quote(st.token, safe="")
            return self.send(302, b"", content_type=None,
                             extra={"Location": "quillmote://auth?token=" + q})
        if path.startswith("/qr/") and path.endswith(".svg"):
            self.record(body)
            return self.send(200, QR_SVG, content_type="image/svg+xml")
        if not path.startswith("/v1/"):
            self.record(body)
            return self.send_json(404, {"error": "not found"})
        if not self.authorised():
            self.record(body, error="unauthorised")
            return self.send(401, "unauthorized", content_type="text/plain")
        if path == "/v1/transcribe" and self.command == "POST":
            return self.transcribe(body)
        if path == "/v1/account" and self.command == "GET":
            self.record(body)
            with st.lock:
                return self.send_json(200, st.account)
        if path == "/v1/billing/topup" and self.command == "POST":
            self.record(body)
            try:
                req = json.loads(body)
                kind = req["kind"]
                if kind == "topup":
                    amount = int(req["amountVnd"])
                    if amount <= 0:
                        raise ValueError("amount")
                elif kind == "subscription":
                    amount = SUBSCRIPTION_VND
                else:
                    raise ValueError("kind")
            except (ValueError, KeyError, TypeError):
                return self.send(400, "bad payment request", content_type="text/plain")
            with st.lock:
                pid = "p%d" % st.next_payment
                st.next_payment += 1
                st.payments[pid] = {"kind": kind, "amount": amount, "polls": 0}
            host = self.headers.get("Host", "127.0.0.1")
            return self.send_json(200, {"paymentId": pid, "amountVnd": float(amount),
                                        "code": "QM" + pid.upper(),
                                        "qrUrl": "http://%s/qr/%s.svg" % (host, pid),
                                        "status": "pending"})
        if path.startswith("/v1/billing/payment/") and self.command == "GET":
            self.record(body)
            pid = path[len("/v1/billing/payment/"):]
            with st.lock:
                pay = st.payments.get(pid)
                if pay is None:
                    return self.send(404, "no such payment", content_type="text/plain")
                pay["polls"] += 1
                status = "pending"
                if pay["polls"] >= st.payment_polls:
                    status = st.payment_outcome
                    if status == "paid" and not pay.get("settled"):
                        pay["settled"] = True
                        if pay["kind"] == "topup":
                            st.account["walletBalanceVnd"] += pay["amount"]
                        else:
                            st.account["subscription"] = {"active": True,
                                                          "renewsAt": "2027-01-15T00:00:00Z"}
            return self.send_json(200, {"paymentId": pid, "status": status})
        self.record(body)
        self.send_json(404, {"error": "not found"})

    def transcribe(self, body):
        st = self.server.state
        try:
            parts = parse_multipart(self.headers.get("Content-Type", ""), body)
        except ValueError as e:
            self.record(body, error=str(e))
            return self.send(400, "bad form: %s" % e, content_type="text/plain")
        names = [p["name"] for p in parts]
        problem = None
        if not parts or names[0] != "audio":
            problem = "first part must be audio"
        elif parts[0]["filename"] != "recording.wav" or parts[0]["contentType"] != "audio/wav":
            problem = "audio part must be recording.wav, audio/wav"
        elif any(n not in ("audio", "language", "initial_prompt") for n in names):
            problem = "unknown part"
        elif len(set(names)) != len(names):
            problem = "repeated part"
        else:
            problem = check_wav(parts[0]["data"])
        if problem:
            self.record(body, parts, error=problem)
            return self.send(400, problem, content_type="text/plain")
        self.record(body, parts)
        wav = parts[0]["data"]
        rate = struct.unpack("<I", wav[24:28])[0]
        with st.lock:
            seconds = st.seconds if st.seconds is not None else round((len(wav) - 44) / 2 / rate, 3)
            text, charged = st.text, st.charged
            acct = json.loads(json.dumps(st.account))
        self.send_json(200, {"text": text, "seconds": float(seconds),
                             "chargedVnd": float(charged), "account": acct})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    stopping = False

    def handle_error(self, request, client_address):
        # A client that gives up mid-answer is part of the tests, not a fault of ours.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", default=DEFAULT_TOKEN)
    ap.add_argument("--text", default="Xin chào, đây là bản ghi thử.")
    ap.add_argument("--fault", action="append", default=[], help="a FAULT as JSON")
    ap.add_argument("--tls-cert", help="serve HTTPS with this certificate chain (PEM)")
    ap.add_argument("--tls-key", help="the certificate's private key (PEM)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args.token, args.text)
    server.verbose = args.verbose
    server.state.faults.extend(json.loads(f) for f in args.fault)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping = True


if __name__ == "__main__":
    main()
