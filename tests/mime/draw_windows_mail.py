#!/usr/bin/python3
"""Draws texts from the Windows-31J and Windows-949 repertoires and writes them as mailers do.

Arguments: a seed and a count. Prints one JSON array, an object per drawn text: "label", "text"
(UTF-8), and, in hex, "subject" (the value of a Subject field: encoded words, B or Q, split at
characters), "name" (the value of a Content-Disposition field: the text as a file name in RFC
2231's form, its escaped bytes split into pieces anywhere) and "body" (the text's bytes). The bytes
are those of Python's "cp932" and "cp949" codecs; ISO-2022-JP writes each cp932 pair at the JIS
row and cell its Shift_JIS bytes name, and half-width katakana behind ESC ( I.
"""

import base64
import json
import random
import sys


def repertoire(codec, keep):
    out = []
    for code in range(0x21, 0x10000):
        if 0xD800 <= code < 0xE000 or code == 0x7F:
            continue
        character = chr(code)
        try:
            written = character.encode(codec)
        except UnicodeEncodeError:
            continue
        if written.decode(codec) == character and keep(written):
            out.append(character)
    return out


def jis_pair(written):
    lead, trail = written
    pointer = (lead - (0x81 if lead < 0xA0 else 0xC1)) * 188 + trail - (0x40 if trail < 0x7F else 0x41)
    return bytes([0x21 + pointer // 94, 0x21 + pointer % 94])


def jis(text):
    """ISO-2022-JP ending in ASCII, as RFC 1468 asks of every line and encoded word."""
    out = bytearray()
    current = b"\x1b(B"
    for character in text:
        written = character.encode("cp932")
        if len(written) == 2:
            wanted, data = b"\x1b$B", jis_pair(written)
        elif written[0] >= 0xA1:
            wanted, data = b"\x1b(I", bytes([written[0] - 0x80])
        else:
            wanted, data = b"\x1b(B", written
        if wanted != current:
            out += wanted
            current = wanted
        out += data
    if current != b"\x1b(B":
        out += b"\x1b(B"
    return bytes(out)


def written(label, text):
    if label == "ISO-2022-JP":
        return jis(text)
    return text.encode("cp932" if label == "Shift_JIS" else "cp949")


def q_word(data):
    return "".join(chr(b) if b < 0x80 and chr(b).isalnum() else "=%02X" % b for b in data)


def subject(draw, label, text):
    words = []
    at = 0
    while at < len(text):
        size = draw.randint(1, 6)
        piece = written(label, text[at:at + size])
        at += size
        if draw.random() < 0.5:
            words.append("=?%s?B?%s?=" % (label, base64.b64encode(piece).decode()))
        else:
            words.append("=?%s?Q?%s?=" % (label, q_word(piece)))
    return "\r\n ".join(words) if draw.random() < 0.5 else " ".join(words)


def name(draw, label, text):
    escaped = "".join("%%%02X" % b for b in written(label, text + ".pdf"))
    cuts = sorted(draw.sample(range(1, len(escaped) // 3), min(3, len(escaped) // 3 - 1)))
    pieces = [escaped[3 * a:3 * b] for a, b in zip([0] + cuts, cuts + [len(escaped) // 3])]
    fields = ["filename*%d*=%s%s" % (i, label + "''" if i == 0 else "", piece)
              for i, piece in enumerate(pieces)]
    return "attachment;\r\n " + ";\r\n ".join(fields)


def main():
    draw = random.Random(int(sys.argv[1]))
    # Not the user-defined rows nor the IBM ones past them, which ISO-2022-JP has no row for,
    # nor the bytes 0x80, 0xA0 and 0xFD-0xFF, which Python's codec alone gives characters.
    japanese = repertoire("cp932", lambda w: w[0] < 0x80 or 0xA1 <= w[0] <= 0xDF if len(w) == 1
                          else w[0] < 0xF0)
    korean = repertoire("cp949", lambda w: True)
    rows = []
    for _ in range(int(sys.argv[2])):
        label = draw.choice(["Shift_JIS", "ISO-2022-JP", "EUC-KR", "ks_c_5601-1987"])
        pool = korean if label in ("EUC-KR", "ks_c_5601-1987") else japanese
        text = "".join(draw.choice(pool) for _ in range(draw.randint(1, 30)))
        rows.append({
            "label": label,
            "text": text,
            "subject": subject(draw, label, text).encode().hex(),
            "name": name(draw, label, text).encode().hex(),
            "body": written(label, text).hex(),
        })
    print(json.dumps(rows, ensure_ascii=False))


main()
