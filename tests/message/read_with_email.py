# Reads a mail with Python's email package (policy=default), as another mail program would,
# and prints what it found as JSON: the headers' decoded values, the address headers' mailboxes
# and every part (an attached message is one part, with its own subject).
import email
import email.headerregistry
import email.policy
import hashlib
import json
import sys

with open(sys.argv[1], "rb") as source:
    message = email.message_from_bytes(source.read(), policy=email.policy.default)

ADDRESS_HEADERS = ("From", "To", "Cc", "Bcc", "X-Orvelo-Bcc")


def leaf(part):
    found = {
        "type": part.get_content_type(),
        "filename": part.get_filename(),
        "disposition": part.get_content_disposition(),
        "charset": part.get_param("charset"),
    }
    if part.get_content_type() == "message/rfc822":
        inner = part.get_payload()[0]
        body = inner.get_body(("plain",))
        found["subject"] = str(inner["Subject"])
        found["text"] = body.get_content().replace("\r\n", "\n") if body else None
        return found
    data = part.get_payload(decode=True) or b""
    found["size"] = len(data)
    found["sha256"] = hashlib.sha256(data).hexdigest()
    if part.get_content_maintype() == "text" and part.get_content_disposition() != "attachment":
        found["text"] = part.get_content().replace("\r\n", "\n")
    return found


def visit(part, out):
    if part.is_multipart() and part.get_content_maintype() == "multipart":
        for sub in part.iter_parts():
            visit(sub, out)
    else:
        out.append(leaf(part))


# Address headers read from their raw values, a header of our own as Bcc is.
registry = email.headerregistry.HeaderRegistry()
raw = dict(message.raw_items())
addresses = {}
for name in ADDRESS_HEADERS:
    if name in raw:
        header = registry("Bcc" if name.startswith("X-") else name, "".join(raw[name].splitlines()))
        addresses[name] = [[a.display_name, a.addr_spec] for a in header.addresses]

parts = []
visit(message, parts)
print(json.dumps({
    "headers": {name: str(value) for name, value in message.items()},
    "addresses": addresses,
    "parts": parts,
    "defects": [type(d).__name__ for d in message.defects],
}, ensure_ascii=False))
