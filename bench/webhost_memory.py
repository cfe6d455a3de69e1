#!/usr/bin/python3
"""Memory of the loopback web host under two floods, as a process of its own: its peak resident
size (VmHWM) grown over what it held before, and its resident size (VmRSS) once the flood ended.

  bench/webhost_memory.py [BUILD_DIR] ai [REQUESTS] [MIB]
      REQUESTS (16) writing-assistant requests at once, each answered by a local model server
      that streams MIB (16) MiB of text, while a page reads the events.
  bench/webhost_memory.py [BUILD_DIR] streams [STREAMS] [EVENTS] [KB]
      STREAMS (1000) event streams whose pages never read, while EVENTS (400) page events of
      KB (60) kB each are emitted; then the streams close.
  bench/webhost_memory.py [BUILD_DIR] staggered [STREAMS] [KB]
      The same, each stream opened after the previous event: every stream is left holding a
      write of its own, the worst case of the writes under way.

Each prints one line of figures in KiB. Run it on a quiet machine: the host's threads and the
kernel's reclaim make the figures move by a few MiB.
"""
import http.client
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LONG = 120.0


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


class Host:
    def __init__(self, build, home):
        self.process = subprocess.Popen(
            [os.path.join(build, "orvelo-mail-webhost"), "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env={**os.environ, "HOME": home})
        line = self.process.stdout.readline().strip()
        address, self.token = line.split("/?token=")
        self.port = int(address.rsplit(":", 1)[1])
        self.pid = self.process.pid

    def call(self, command, args):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=LONG)
        connection.request("POST", f"/ipc/{command}", body=json.dumps(args),
                           headers={"X-Ovmail-Token": self.token,
                                    "Content-Type": "application/json"})
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer.status, json.loads(body)

    def stream(self, receive_buffer=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(LONG)
        sock.connect(("127.0.0.1", self.port))
        sock.sendall(f"GET /events?token={self.token} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1:{self.port}\r\n\r\n".encode())
        head = b""
        while b": connected\n\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                raise RuntimeError("the event stream closed at once")
            head += chunk
        return sock

    def peak(self):
        return status_kib(self.pid, "VmHWM")

    def resident(self):
        return status_kib(self.pid, "VmRSS")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def settled_resident(host, seconds=3.0):
    """The resident size once it stopped moving by more than 256 KiB over half a second."""
    deadline = time.monotonic() + seconds
    last = host.resident()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = host.resident()
        if abs(now - last) < 256:
            return now
        last = now
    return last


def model_server(mib):
    """A local model server whose every chat answer is `mib` MiB of pieces of 4,000 characters:
    nearly all of it text to show."""
    line = json.dumps({"model": "llama3.2", "message": {"role": "assistant", "content": " mot" * 1000},
                       "done": False}).encode() + b"\n"
    block = line * (65536 // len(line))
    total = int(mib * (1 << 20))

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ndjson")
            self.send_header("Content-Length", str(total - total % len(block)))
            self.end_headers()
            try:
                for _ in range(total // len(block)):
                    self.wfile.write(block)
            except OSError:
                pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def reader(sock):
    try:
        while sock.recv(1 << 20):
            pass
    except OSError:
        pass


def ai(host, requests=16, mib=16):
    server = model_server(mib)
    url = f"http://127.0.0.1:{server.server_address[1]}"
    host.call("ai_settings_save", {"ai": {
        "provider": "ollama", "claudeKey": "", "claudeModel": "", "openaiKey": "",
        "openaiModel": "", "ollamaUrl": url, "ollamaModel": "", "style": ""}})
    status, account = host.call("account_save", {"account": {
        "id": "", "name": "Perso", "email": "me@example.org", "displayName": "Moi",
        "username": "me", "password": "x", "imapHost": "127.0.0.1", "imapPort": 9,
        "imapSsl": True, "smtpHost": "127.0.0.1", "smtpPort": 9, "smtpSecurity": "SSL",
        "signature": "", "colorIndex": 0}})
    if status != 200:
        raise RuntimeError(f"account_save: {account}")
    page = host.stream()
    threading.Thread(target=reader, args=(page,), daemon=True).start()
    time.sleep(1)
    before_peak = host.peak()
    before = settled_resident(host)
    answers = []

    def write(i):
        answers.append(host.call("ai_write", {"req": {
            "requestId": f"r{i}", "account": account, "instruction": "", "to": "", "subject": "",
            "draft": "", "hasSignature": False, "origin": None}}))

    started = time.monotonic()
    threads = [threading.Thread(target=write, args=(i,)) for i in range(requests)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - started
    after = settled_resident(host)
    kinds = sorted({f"{status} {str(answer)[:60]}" for status, answer in answers})
    print(f"ai: {requests} requests of {mib} MiB in {seconds:.1f} s: resident before {before} KiB, "
          f"peak growth {host.peak() - before_peak} KiB, resident after {after} KiB "
          f"(+{after - before} KiB); answers: {kinds}")
    page.close()
    server.shutdown()


def streams(host, count=1000, events=400, kb=60, staggered=False):
    emitter = http.client.HTTPConnection("127.0.0.1", host.port, timeout=LONG)
    emitter.connect()
    emitter.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = json.dumps({"text": "x" * (kb * 1000)})

    def emit(i):
        emitter.request("POST", "/emit/flood", body=payload,
                        headers={"X-Ovmail-Token": host.token, "Content-Type": "application/json"})
        answer = emitter.getresponse()
        answer.read()
        if answer.status != 200:
            raise RuntimeError(f"emit {i} answered {answer.status}")

    socks = []
    before_peak = host.peak()
    before = settled_resident(host)
    started = time.monotonic()
    if staggered:
        # Each stream opens between two events: each is stuck on a write of its own.
        for i in range(count):
            socks.append(host.stream(receive_buffer=4096))
            emit(i)
        events = count
    else:
        socks = [host.stream(receive_buffer=4096) for _ in range(count)]
        for i in range(events):
            emit(i)
    seconds = time.monotonic() - started
    during = settled_resident(host)
    peak = host.peak() - before_peak
    for sock in socks:
        sock.close()
    # The host notices the closed streams at its next read or write.
    time.sleep(2)
    host.call("accounts", {})
    after = settled_resident(host)
    print(f"streams{' (staggered)' if staggered else ''}: {count} streams, {events} events of {kb} kB in {seconds:.1f} s: resident "
          f"before {before} KiB, peak growth {peak} KiB, resident with the streams open "
          f"{during} KiB (+{during - before} KiB), after they closed {after} KiB "
          f"(+{after - before} KiB)")


def main():
    args = sys.argv[1:]
    build = args.pop(0) if args and os.path.isdir(args[0]) else "build"
    what = args.pop(0) if args else "ai"
    numbers = [float(a) if "." in a else int(a) for a in args]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    with tempfile.TemporaryDirectory() as home:
        host = Host(build, home)
        try:
            if what == "staggered":
                streams(host, *numbers[:1], 0, *numbers[1:2], staggered=True)
            else:
                {"ai": ai, "streams": streams}[what](host, *numbers)
        finally:
            host.stop()


if __name__ == "__main__":
    main()
