#!/usr/bin/python3
"""Writes texts as Windows mailers write them, and reads them back as Python's strict codecs do.

Arguments: pairs of a charset label and a UTF-8 text. Prints one JSON array, an object per pair:
"bytes" (the text in hex: Python's "cp932" codec for Shift_JIS, its pairs in their JIS form
between ESC $ B and ESC ( B for ISO-2022-JP, its "cp949" codec for the Korean labels; these
codecs give what the WHATWG Encoding Standard's indexes give for every character the tests
use) and "strict" (those bytes read by Python's codec of the label, each bad byte as U+FFFD).
Texts hold no half-width katakana, which ISO-2022-JP writes behind an escape of its own.
"""

import json
import sys


def jis(text):
    out = bytearray()
    double = False
    for character in text:
        written = character.encode("cp932")
        if len(written) == 1:
            if double:
                out += b"\x1b(B"
                double = False
            out += written
            continue
        if not double:
            out += b"\x1b$B"
            double = True
        lead, trail = written
        pointer = (lead - (0x81 if lead < 0xA0 else 0xC1)) * 188 + trail - (0x40 if trail < 0x7F else 0x41)
        out += bytes([0x21 + pointer // 94, 0x21 + pointer % 94])
    if double:
        out += b"\x1b(B"
    return bytes(out)


def written(label, text):
    if label.lower() == "iso-2022-jp":
        return jis(text)
    if label.lower() == "shift_jis":
        return text.encode("cp932")
    return text.encode("cp949")


rows = []
arguments = sys.argv[1:]
for label, text in zip(arguments[::2], arguments[1::2]):
    data = written(label, text)
    rows.append({"bytes": data.hex(), "strict": data.decode(label, "replace")})
print(json.dumps(rows, ensure_ascii=False))
