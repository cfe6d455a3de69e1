"""Hostile and careless clients of the loopback web host, for its shell tests.

Each subcommand prints one line per finding ("ok ..." or "FAIL ...") and exits non-zero when
any finding failed. Memory is read from /proc/PID/status: VmHWM is the host's peak resident
size, so a growth of it shows memory taken at any moment of the probe.
"""
import http.client
import json
import socket
import sys
import time

LONG = 60.0  # overall limit of every wait; a wait that succeeds ends as soon as it can
failures = 0


def report(ok, text):
    global failures
    print(("ok " if ok else "FAIL ") + text, flush=True)
    if not ok:
        failures += 1


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def connect(port, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        # Set before connecting, so that the window the host sees is small from the start.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(LONG)
    sock.connect(("127.0.0.1", port))
    return sock


def read_status(sock, deadline=None):
    """The status code of the answer on sock, or None when the host closed without one or none
    came by the deadline."""
    data = b""
    try:
        while b"\r\n" not in data:
            if deadline is not None:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
    except (ConnectionResetError, socket.timeout):
        return None
    parts = data.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def closed_by_host(sock):
    """Waits until the host closes sock (up to LONG): True when it did."""
    deadline = time.monotonic() + LONG
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


def unauthenticated(port, pid, count, token):
    """count connections at once each announce a 16 MiB body that they have no right to send.
    The host must answer each from its header and never take the body."""
    mib16 = 16 * 1024 * 1024
    heads = [
        f"POST /ipc/accounts HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n",
        f"POST /ipc/accounts HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Ovmail-Token: {'0' * len(token)}\r\n",
        f"POST /ipc/accounts HTTP/1.1\r\nHost: evil.example\r\nX-Ovmail-Token: {token}\r\n",
        f"POST /emit/x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://evil.example\r\nX-Ovmail-Token: {token}\r\n",
    ]
    before = peak_kib(pid)
    sockets = []
    for i in range(count):
        sock = connect(port)
        head = heads[i % len(heads)] + f"Content-Type: application/json\r\nContent-Length: {mib16}\r\n\r\n"
        sock.sendall(head.encode())
        sockets.append(sock)
    deadline = time.monotonic() + LONG
    statuses = [read_status(sock, deadline) for sock in sockets]
    refused = sum(1 for s in statuses if s == 403)
    others = sorted({str(s) for s in statuses if s != 403})
    report(refused == count, f"{refused} of {count} announced bodies refused with 403 (others: {others})")
    # The rest of each body finds a closed connection: the host keeps none of it.
    unread = 0
    chunk = b"[" * (1024 * 1024)
    for sock in sockets:
        try:
            for _ in range(16):
                sock.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            unread += 1
        sock.close()
    report(unread == count, f"{unread} of {count} bodies found the connection closed")
    growth = peak_kib(pid) - before
    report(growth < 16 * 1024, f"peak resident size grew by {growth} KiB (bound 16384 KiB)")


def idle(port):
    """A connection that sends nothing, one that stops after a request, and one that sends its
    header a line at a time, are each closed by the host."""
    silent = connect(port)
    report(closed_by_host(silent), "a silent connection is closed")
    kept = connect(port)
    kept.sendall(f"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    report(read_status(kept) == 404, "a kept-alive connection answers its request")
    report(closed_by_host(kept), "a kept-alive connection is closed once idle")
    drip = connect(port)
    drip.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
    deadline = time.monotonic() + LONG
    closed = False
    try:
        while time.monotonic() < deadline:
            drip.sendall(b"X-Drip: 1\r\n")
            drip.settimeout(0.2)
            try:
                if not drip.recv(1):
                    closed = True
                    break
            except socket.timeout:
                pass
    except (BrokenPipeError, ConnectionResetError):
        closed = True
    report(closed, "a header sent a line at a time is cut off")


def hold_until_killed():
    while True:
        time.sleep(3600)


def hold(port, count):
    """Opens count connections, says so, and holds them until killed."""
    held = [connect(port) for _ in range(count)]
    print(f"held {len(held)}", flush=True)
    hold_until_killed()


def open_stalled_stream(port, token):
    """An event stream with a small receive window, once the host said ": connected" (None when
    it closed at once)."""
    stream = connect(port, receive_buffer=4096)
    stream.sendall(f"GET /events?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b": connected\n\n" not in head:
        chunk = stream.recv(4096)
        if not chunk:
            report(False, "the event stream closed at once")
            return None
        head += chunk
    return stream


def emit_flood(port, token, size, events):
    """Emits `events` page events of about `size` bytes each on one connection, answered; None
    when one is refused."""
    emitter = http.client.HTTPConnection("127.0.0.1", port, timeout=LONG)
    emitter.connect()
    # The header and the body go in two writes; without this each request waits for a delayed
    # acknowledgement.
    emitter.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = json.dumps({"text": "x" * size})
    for i in range(events):
        emitter.request("POST", "/emit/flood", body=payload,
                        headers={"X-Ovmail-Token": token, "Content-Type": "application/json"})
        answer = emitter.getresponse()
        answer.read()
        if answer.status != 200:
            report(False, f"emit {i} answered {answer.status}")
            return None
    return emitter


def stalled(port, pid, token):
    """An event stream whose reader stops reading while big events pour in: the host's memory
    stays within the stream's queue bound, and the newest event is never dropped."""
    stream = open_stalled_stream(port, token)
    if not stream:
        return
    before = peak_kib(pid)
    events = 1000  # 60 MB in all, far past the queue's bound
    emitter = emit_flood(port, token, 60000, events)
    if not emitter:
        return
    emitter.request("POST", "/emit/last", body="1",
                    headers={"X-Ovmail-Token": token, "Content-Type": "application/json"})
    answer = emitter.getresponse()
    answer.read()
    report(answer.status == 200, f"the last emit answered {answer.status}")
    growth = peak_kib(pid) - before
    report(growth < 16 * 1024, f"peak resident size grew by {growth} KiB for {events} events of 60 kB (bound 16384 KiB)")
    # Reading again, the page gets what the host kept, the newest event last.
    stream.settimeout(LONG)
    last = b"event: last\ndata: 1\n\n"
    received = bytearray()
    try:
        while last not in received[-2 * len(last) - 65536:]:
            chunk = stream.recv(1 << 20)
            if not chunk:
                break
            received += chunk
    except socket.timeout:
        pass
    report(last in received, "the newest event reaches the page that reads again")
    report(received.count(b"event: flood\n") < events,
           f"the stalled stream dropped old events ({received.count(b'event: flood' + bytes([10]))} of {events} kept)")


def stalled_many(port, pid, token, count):
    """Many event streams whose readers never read, while large events pour in: the queues of
    all of them together stay within the host's total bound, not the sum of their own bounds,
    and an event that every stream waits for is held once."""
    streams = []
    for _ in range(count):
        stream = open_stalled_stream(port, token)
        if not stream:
            return
        streams.append(stream)
    before = peak_kib(pid)
    events = 400  # 24 MB for each stream, far past the bound of one stream
    if not emit_flood(port, token, 60000, events):
        return
    growth = peak_kib(pid) - before
    # Each stream's own bound (1 MiB) would add up to 300 MiB, a copy of each event for each
    # stream to 18 MB an event.
    report(growth < 16 * 1024,
           f"peak resident size grew by {growth} KiB for {count} streams that never read (bound 16384 KiB)")
    for stream in streams:
        stream.close()


def refused_bodies(port, token):
    """Requests answered from their header, whose body the client goes on sending after it has
    read the answer, as curl and browsers may: the connection takes the rest of the body until
    the client closes it. A reset there would cost a slower client the answer it had not read."""
    part = b" " * (128 * 1024)  # far more than the host reads with the header
    rows = [
        ("a page event past its cap", "POST /emit/x", f"X-Ovmail-Token: {token}\r\n", 413),
        ("a command without the token", "POST /ipc/accounts", "", 403),
        ("a file asked for with a body", "GET /", "", 200),
    ]
    for name, line, extra, wanted in rows:
        sock = connect(port)
        sock.sendall((f"{line} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}"
                      f"Content-Type: application/json\r\nContent-Length: {2 * len(part)}\r\n\r\n").encode() + part)
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except (ConnectionResetError, socket.timeout) as error:
            received += f" ({type(error).__name__})".encode()
        status = int(received.split(b" ")[1]) if received.startswith(b"HTTP/1.1 ") else None
        report(status == wanted, f"{name}: answered {received[:12]!r} before its end (wanted {wanted})")
        try:
            for start in range(0, len(part), 16 * 1024):
                sock.sendall(part[start:start + 16 * 1024])
            rest = "taken"
        except (BrokenPipeError, ConnectionResetError) as error:
            rest = f"refused ({type(error).__name__})"
        report(rest == "taken", f"{name}: the rest of the body, sent after the answer, {rest}")
        sock.close()


def silent():
    """A server that takes connections and never says a word: prints its port, then one line
    per connection taken."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    print(listener.getsockname()[1], flush=True)
    taken = []
    while True:
        connection, _ = listener.accept()
        taken.append(connection)
        print(f"taken {len(taken)}", flush=True)


def pipeline_drop(certificate, key):
    """An IMAP server over TLS that lists two folders, then drops the connection at the first
    SELECT of a search's pipeline; every later connection is taken and never answered, not even
    the TLS handshake. Prints its port, "dropped" when it dropped, "muted N" per later one."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    first, _ = listener.accept()
    first.settimeout(LONG)
    tls = context.wrap_socket(first, server_side=True)
    tls.sendall(b"* OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS MOVE] ready\r\n")
    reader = tls.makefile("rb")
    for line in reader:
        tag, _, rest = line.decode().rstrip("\r\n").partition(" ")
        verb = rest.split(" ")[0].upper()
        if verb == "SELECT":
            break
        answer = ""
        if verb == "LIST":
            answer = '* LIST () "/" INBOX\r\n* LIST () "/" Archives\r\n'
        elif verb == "STATUS":
            answer = f"* STATUS {rest.split(' ')[1]} (UNSEEN 0)\r\n"
        tls.sendall((answer + f"{tag} OK done\r\n").encode())
    tls.close()
    print("dropped", flush=True)
    muted = []
    while True:
        connection, _ = listener.accept()
        muted.append(connection)
        print(f"muted {len(muted)}", flush=True)


def relay(target_port, freeze_after):
    """A relay to a server on this machine that passes the first freeze_after bytes the server
    sends on a connection, then reads nothing more from it: the client stands still at that
    byte however fast or slow the machine. Prints its port, then "frozen" once a connection
    froze."""
    import threading
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def pump(source, sink, limit):
        passed = 0
        try:
            while limit is None or passed < limit:
                chunk = source.recv(65536 if limit is None else min(65536, limit - passed))
                if not chunk:
                    break
                sink.sendall(chunk)
                passed += len(chunk)
        except OSError:
            return
        if limit is not None and passed >= limit:
            print("frozen", flush=True)
            hold_until_killed()
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    while True:
        client, _ = listener.accept()
        server = socket.create_connection(("127.0.0.1", target_port))
        threading.Thread(target=pump, args=(client, server, None), daemon=True).start()
        threading.Thread(target=pump, args=(server, client, freeze_after), daemon=True).start()


def requests(port, token, path, body, count):
    """Sends count requests at once, each on a connection of its own, says so, and holds the
    connections until killed. A connection the host closes past its bound on open connections
    may refuse the request: it is still sent, as far as the probe is concerned."""
    held = []
    for _ in range(count):
        sock = connect(port)
        try:
            sock.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Ovmail-Token: {token}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode())
        except OSError:
            pass
        held.append(sock)
    print(f"sent {len(held)}", flush=True)
    hold_until_killed()


def main():
    command, args = sys.argv[1], sys.argv[2:]
    try:
        run(command, args)
    except Exception as error:  # a finding too: the host answered what the probe cannot read
        report(False, f"{command}: {type(error).__name__}: {error}")
    sys.exit(1 if failures else 0)


def run(command, args):
    if command == "unauthenticated":
        unauthenticated(int(args[0]), int(args[1]), int(args[2]), args[3])
    elif command == "idle":
        idle(int(args[0]))
    elif command == "hold":
        hold(int(args[0]), int(args[1]))
    elif command == "refused-bodies":
        refused_bodies(int(args[0]), args[1])
    elif command == "silent":
        silent()
    elif command == "pipeline-drop":
        pipeline_drop(args[0], args[1])
    elif command == "relay":
        relay(int(args[0]), int(args[1]))
    elif command == "requests":
        requests(int(args[0]), args[1], args[2], args[3], int(args[4]))
    elif command == "stalled-many":
        stalled_many(int(args[0]), int(args[1]), args[2], int(args[3]))
    elif command == "stalled":
        stalled(int(args[0]), int(args[1]), args[2])
    else:
        report(False, f"unknown probe {command}")


if __name__ == "__main__":
    main()
