#!/usr/bin/python3
"""A real SMTP server for tests (Debian's aiosmtpd) on 127.0.0.1.

  smtp_server.py --mode plain|starttls|tls --record DIR [--user NAME --password PW]
                 [--cert PEM --key PEM] [--no-auth] [--refuse-noop] [--hold] [--port N]

Prints "READY <port>" on standard output once it accepts connections, then runs until its
standard input closes or it is terminated. Every message it accepts is written to DIR as
N.eml (the bytes of DATA) and N.json ({"from": ..., "to": [...]}), N counting from 1; each
login attempt is appended to DIR/auth.log as "ok NAME" or "refused NAME". With --hold, the
server writes DIR/holding when a message's data has come and answers it only once DIR/release
exists.
"""
import argparse
import asyncio
import json
import logging
import os
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP


class Recorder:
    def __init__(self, folder, hold):
        self.folder = folder
        self.hold = hold
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            stem = os.path.join(self.folder, str(self.count))
        with open(stem + ".eml.part", "wb") as out:
            out.write(envelope.original_content or envelope.content)
        os.rename(stem + ".eml.part", stem + ".eml")
        with open(stem + ".json.part", "w") as out:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos}, out)
        # The envelope last: a reader that sees it finds the message complete.
        os.rename(stem + ".json.part", stem + ".json")
        if self.hold:
            open(os.path.join(self.folder, "holding"), "w").close()
            while not os.path.exists(os.path.join(self.folder, "release")):
                await asyncio.sleep(0.02)
        return "250 Message accepted for delivery"


class NoNoopSMTP(SMTP):
    async def smtp_NOOP(self, arg):
        await self.push("502 5.5.1 NOOP not implemented here")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    # aiosmtpd warns about logins without TLS on the plain server: that is the test's point.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    parser.add_argument("--record", required=True)
    parser.add_argument("--user", default="me")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--no-auth", action="store_true")
    parser.add_argument("--refuse-noop", action="store_true")
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    auth_log = os.path.join(args.record, "auth.log")

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = login == args.user and password == args.password
        with open(auth_log, "a") as out:
            out.write(("ok " if ok else "refused ") + login + "\n")
        return AuthResult(success=ok, handled=False)

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    options = {}
    if not args.no_auth:
        options.update(authenticator=authenticator, auth_required=True,
                       auth_require_tls=args.mode == "starttls")
    if args.mode == "starttls":
        options.update(tls_context=context, require_starttls=True)

    class Server(Controller):
        def factory(self):
            kind = NoNoopSMTP if args.refuse_noop else SMTP
            return kind(self.handler, **self.SMTP_kwargs)

    port = args.port or free_port()
    controller = Server(Recorder(args.record, args.hold), hostname="127.0.0.1", port=port,
                        ssl_context=context if args.mode == "tls" else None,
                        server_hostname="localhost", **options)
    controller.start()
    print("READY %d" % port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
