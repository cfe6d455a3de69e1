"""A link to a server of this machine that holds every piece DELAY_MS in each direction, as a
distant server's would, for the web host's shell tests.

  delay_link.py TARGET_PORT DELAY_MS CUT_FILE

Prints the port it listens on (127.0.0.1), then relays until killed. While CUT_FILE exists the
server is out of reach: the links under way are closed and new ones closed once taken.
"""
import os
import socket
import sys
import threading
import time

target, delay, cut_file = int(sys.argv[1]), int(sys.argv[2]) / 1000.0, sys.argv[3]
links = []
lock = threading.Lock()


def cut():
    return os.path.exists(cut_file)


def pump(source, sink):
    """One direction: each piece waits its time, in order; the end passes as a shutdown."""
    pieces = []
    ready = threading.Condition()

    def write():
        while True:
            with ready:
                while not pieces:
                    ready.wait()
                due, data = pieces.pop(0)
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
            except OSError:
                return

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    while True:
        try:
            data = source.recv(65536)
        except OSError:
            data = b""
        with ready:
            pieces.append((time.monotonic() + delay, data))
            ready.notify()
        if not data:
            return


def watch_cut():
    while True:
        if cut():
            with lock:
                for sock in links:
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                links.clear()
        time.sleep(0.02)


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    threading.Thread(target=watch_cut, daemon=True).start()
    while True:
        client, _ = listener.accept()
        if cut():
            client.close()
            continue
        try:
            server = socket.create_connection(("127.0.0.1", target))
        except OSError:
            client.close()
            continue
        with lock:
            links.extend([client, server])
        threading.Thread(target=pump, args=(client, server), daemon=True).start()
        threading.Thread(target=pump, args=(server, client), daemon=True).start()


main()
