#!/usr/bin/python3
"""A real SMTP server for tests (Debian's aiosmtpd) on 127.0.0.1.

  smtp_server.py --mode plain|starttls|tls --record DIR [--user NAME --password PW]
                 [--cert PEM --key PEM] [--no-auth] [--refuse-noop] [--hold] [--port N]
                 [--answer-after SECONDS] [--drop-after-data] [--refuse-rcpt ADDRESS]
                 [--refuse-data] [--refusal LINE]... [--size BYTES] [--no-smtputf8]
                 [--silent-at COMMAND] [--trickle-at COMMAND --trickle-every SECONDS
                 [--trickle-bytes]] [--read-slowly SECONDS]

Prints "READY <port>" on standard output once it accepts connections, then runs until its
standard input closes or it is terminated. Every message it accepts is written to DIR as
N.eml (the bytes of DATA) and N.json ({"from": ..., "to": [...]}), N counting from 1; each
login attempt is appended to DIR/auth.log as "ok NAME" or "refused NAME". With --hold, the
server writes DIR/holding when a message's data has come and answers it only once DIR/release
exists.

Faults and limits of real servers: --answer-after answers the end of the data only after that
many seconds (servers that scan what they take); --drop-after-data records the message, then
closes the connection without an answer; --refuse-rcpt answers RCPT for that address
"550 5.1.1 <ADDRESS> unknown user"; --refuse-data answers DATA "554 5.7.1 ...", or with the
lines given by --refusal, each after "554"; --size offers that SIZE and refuses larger messages;
--no-smtputf8 does not offer SMTPUTF8; --silent-at never answers that command (MAIL, RCPT, DATA,
QUIT). --trickle-at holds the first answer to that command (MAIL, or "." for the end of the
data) for as long as the client stays, sending a "250-" line, or with --trickle-bytes one
byte of one, every --trickle-every seconds; later answers come at once. --read-slowly reads a
message's data 64 KiB a quarter of a second, through a small receive buffer, for that many
seconds from DATA, then at full speed; it writes DIR/outlasted when that time ended before the
data did (the client was still sending).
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


class Trickle:
    """The first answer to one command, held by continuation lines that never end."""

    def __init__(self, command, every, one_byte):
        self.command = command
        self.every = every
        self.one_byte = one_byte
        self.done = False

    async def hold(self, server, command):
        if command != self.command or self.done:
            return
        self.done = True
        line = b"250-x\r\n"
        pieces = [line[i:i + 1] for i in range(len(line))] if self.one_byte else [line]
        sent = 0
        try:
            while not server.transport.is_closing():
                server._writer.write(pieces[sent % len(pieces)])
                await server._writer.drain()
                sent += 1
                await asyncio.sleep(self.every)
        except ConnectionError:
            pass


class SlowReader:
    """The reader of a message's data, slow for a while, then as fast as it comes."""

    def __init__(self, reader, seconds, folder):
        self.reader = reader
        self.until = asyncio.get_running_loop().time() + seconds
        self.folder = folder
        self.count = 0

    async def readuntil(self, separator=b"\n"):
        line = await self.reader.readuntil(separator)
        if self.until is None:
            return line
        if line == b".\r\n":
            self.until = None
        elif asyncio.get_running_loop().time() >= self.until:
            open(os.path.join(self.folder, "outlasted"), "w").close()
            self.until = None
        else:
            self.count += len(line)
            if self.count >= 65536:
                self.count = 0
                await asyncio.sleep(0.25)
        return line

    def __getattr__(self, name):
        return getattr(self.reader, name)


class Recorder:
    def __init__(self, folder, hold, answer_after=0, drop_after_data=False, refuse_rcpt=None,
                 trickle=None):
        self.folder = folder
        self.hold = hold
        self.answer_after = answer_after
        self.drop_after_data = drop_after_data
        self.refuse_rcpt = refuse_rcpt
        self.trickle = trickle
        self.count = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == self.refuse_rcpt:
            return "550 5.1.1 <%s> unknown user" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            stem = os.path.join(self.folder, str(self.count))
        with open(stem + ".eml.part", "wb") as out:
            out.write(envelope.original_content or envelope.content)
        os.rename(stem + ".eml.part", stem + ".eml")
        # UTF-8 as it came (SMTPUTF8 addresses), not escaped: the reader of the tests is small.
        with open(stem + ".json.part", "w", encoding="utf-8") as out:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos}, out,
                      ensure_ascii=False)
        # The envelope last: a reader that sees it finds the message complete.
        os.rename(stem + ".json.part", stem + ".json")
        if self.hold:
            open(os.path.join(self.folder, "holding"), "w").close()
            while not os.path.exists(os.path.join(self.folder, "release")):
                await asyncio.sleep(0.02)
        if self.drop_after_data:
            server.transport.abort()
            return "421 never read"
        if self.answer_after:
            await asyncio.sleep(self.answer_after)
        if self.trickle:
            await self.trickle.hold(server, ".")
        return "250 Message accepted for delivery"


def scripted_smtp(refuse_noop, refusal, silent_at, trickle, read_slowly, folder):
    """The server class with the faults asked for."""

    class Scripted(SMTP):
        async def smtp_NOOP(self, arg):
            if refuse_noop:
                await self.push("502 5.5.1 NOOP not implemented here")
            else:
                await super().smtp_NOOP(arg)

        async def smtp_MAIL(self, arg):
            await self.silent("MAIL")
            await super().smtp_MAIL(arg)

        async def smtp_RCPT(self, arg):
            await self.silent("RCPT")
            await super().smtp_RCPT(arg)

        async def smtp_DATA(self, arg):
            await self.silent("DATA")
            if refusal and self.envelope.rcpt_tos:
                for line in refusal[:-1]:
                    await self.push("554-" + line)
                await self.push("554 " + refusal[-1])
                return
            if not read_slowly:
                await super().smtp_DATA(arg)
                return
            self.transport.get_extra_info("socket").setsockopt(
                socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            reader = self._reader
            self._reader = SlowReader(reader, read_slowly, folder)
            try:
                await super().smtp_DATA(arg)
            finally:
                self._reader = reader

        async def smtp_QUIT(self, arg):
            await self.silent("QUIT")
            await super().smtp_QUIT(arg)

        async def silent(self, command):
            if silent_at == command:
                await asyncio.sleep(3600)
            if trickle:
                await trickle.hold(self, command)

    return Scripted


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
    parser.add_argument("--answer-after", type=float, default=0)
    parser.add_argument("--drop-after-data", action="store_true")
    parser.add_argument("--refuse-rcpt")
    parser.add_argument("--refuse-data", action="store_true")
    parser.add_argument("--refusal", action="append")
    parser.add_argument("--size", type=int)
    parser.add_argument("--no-smtputf8", action="store_true")
    parser.add_argument("--silent-at", choices=["MAIL", "RCPT", "DATA", "QUIT"])
    parser.add_argument("--trickle-at", choices=["MAIL", "."])
    parser.add_argument("--trickle-every", type=float, default=1)
    parser.add_argument("--trickle-bytes", action="store_true")
    parser.add_argument("--read-slowly", type=float, default=0)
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
    if args.size:
        options.update(data_size_limit=args.size)
    options.update(enable_SMTPUTF8=not args.no_smtputf8)

    refusal = args.refusal or (["5.7.1 Message refused by policy"] if args.refuse_data else None)
    trickle = None
    if args.trickle_at:
        trickle = Trickle(args.trickle_at, args.trickle_every, args.trickle_bytes)
    kind = scripted_smtp(args.refuse_noop, refusal, args.silent_at, trickle, args.read_slowly,
                         args.record)

    class Server(Controller):
        def factory(self):
            return kind(self.handler, **self.SMTP_kwargs)

    recorder = Recorder(args.record, args.hold, args.answer_after, args.drop_after_data,
                        args.refuse_rcpt, trickle)
    port = args.port or free_port()
    controller = Server(recorder, hostname="127.0.0.1", port=port,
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
