#!/usr/bin/python3
"""Reads mail files with Python's email package (policy=default), as an independent reader.

Prints one JSON array, an object per file in the order given: "from", "to" and "cc" (the
mailboxes of the first such field, each [display name, address], or an object {"error": text}
when the package refuses the field; null without the field), "subject" (decoded, white space
at both ends removed; null without the field), "date" (the first Date field as [seconds since
the epoch, year, month, day, hour, minute as written]; null without one that reads),
"message_id" (the identifier of the first Message-ID field, in its angle brackets, as the package
reads it past comments; the field with white space at both ends removed where it reads none, an
object {"error": text} where it refuses it; null without one), "attachments" (the file names of
the parts, in order; an object {"error": text} where the package fails on one) and "html" (the
text of the first HTML part, null without one, an object {"error": text} where the package fails
on the parts). Raw 8-bit header bytes, which the package keeps as escapes, are read as UTF-8.
"""

import email
import email.policy
import json
import sys


def text(value):
    return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def mailboxes(message, name):
    try:
        field = message[name]
        if field is None:
            return None
        return [[text(address.display_name), text(address.addr_spec)] for address in field.addresses]
    except Exception as error:  # the package refuses some fields outright
        return {"error": repr(error)}


def date(message):
    field = message["Date"]
    when = None if field is None else field.datetime
    if when is None:
        return None
    return [int(when.timestamp()), when.year, when.month, when.day, when.hour, when.minute]


def message_id(message):
    try:
        field = message["Message-ID"]
    except Exception as error:  # the package fails on some forms, doubled brackets among them
        return {"error": repr(error)}
    if field is None:
        return None
    for token in getattr(field, "_parse_tree", None) or []:
        if token.token_type == "msg-id":
            return "".join(str(part) for part in token if part.token_type != "cfws")
    return str(field).strip()


def html(message):
    try:
        part = message.get_body(("html",))
    except Exception as error:  # the package fails on a part's name its codec cannot read
        return {"error": repr(error)}
    return None if part is None else part.get_content()


def filename(part):
    try:
        return part.get_filename()
    except Exception as error:  # the package fails on a name its codec cannot read
        return {"error": repr(error)}


def read(path):
    with open(path, "rb") as file:
        message = email.message_from_binary_file(file, policy=email.policy.default)
    subject = message["Subject"]
    return {
        "from": mailboxes(message, "From"),
        "to": mailboxes(message, "To"),
        "cc": mailboxes(message, "Cc"),
        "subject": None if subject is None else text(str(subject)).strip(" \t\r\n"),
        "date": date(message),
        "message_id": message_id(message),
        "attachments": [filename(part) for part in message.iter_attachments()],
        "html": html(message),
    }


json.dump([read(path) for path in sys.argv[1:]], sys.stdout, ensure_ascii=False)
