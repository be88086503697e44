#!/usr/bin/env python3
"""Writes the property-list fixtures of the legacy importer's tests.

Realistic files come from Python's plistlib (binary and XML). Hostile shapes are either
plistlib output with bytes patched afterwards, or assembled object by object below, because no
well-behaved writer produces them. Run once from the repository root; the output is committed:

    python3 tools/make_plist_fixtures.py
"""
import datetime
import json
import os
import plistlib
import struct

OUT = os.path.join(os.path.dirname(__file__), "..", "engines", "tapmill", "importer", "testdata")


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def jdata(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def prefs():
    # The legacy app's preferences: its four JSON documents stored as data, among the keys the
    # system and the app's frameworks keep in the same file.
    return {
        "ClickSettings": jdata({
            "intervalHours": 0, "intervalMins": 0, "intervalSecs": 1, "intervalMillis": 250,
            "clickKind": 1, "button": 1, "repeatMode": 0, "repeatCount": 25, "cursorMode": 1,
            "points": [{"action": 0, "x": 100.4, "y": 200.5, "delayMs": 50},
                       {"action": 4, "x": -10.5, "y": 10.5, "delayMs": 0}],
            "durationHours": 0, "durationMins": 5, "durationSecs": 0,
        }),
        "RecorderSettings": jdata({
            "recordMouseClicks": True, "recordKeyboard": False, "recordMouseMovement": True,
            "recordScroll": True, "useRealDelays": False, "fixedDelayMs": 75,
            "playbackRepeatUntilStopped": False, "playbackRepeatCount": 3, "playbackSpeed": 2.0,
        }),
        "StartHotKey": jdata({"keyCode": 1, "modifiers": 0x1900}),
        "StopHotKey": jdata({"keyCode": 53, "modifiers": 0}),
        "NSWindow Frame MainWindow": "412 301 480 560 0 0 1728 1079 ",
        "SUEnableAutomaticChecks": True,
        "SULastCheckTime": datetime.datetime(2023, 5, 17, 9, 30, 12),
        "NSNavLastRootDirectory": "~/Documents",
        "LaunchCount": 42,
    }


def all_types():
    return {
        "ints": [0, 1, 255, 256, 65535, 65536, 2**31, 2**32, 2**63 - 1, -1, -2**63],
        "big": 2**64 - 1,  # plistlib writes a 16-byte integer
        "reals": [0.5, -1.25, 1e300],
        "bools": [True, False],
        "date": datetime.datetime(2001, 1, 2, 0, 0, 0),
        "data": bytes(range(256)),
        "empty_data": b"",
        "ascii": "plain text",
        "unicode": "caf\u00e9 \u2318 \U0001F600",  # UTF-16 in binary, with a surrogate pair
        "nested": {"a": [1, {"b": "c"}], "": "empty key"},
        "uid": plistlib.UID(513),
    }


def nested(levels):
    v = "leaf"
    for _ in range(levels):
        v = [v]
    return v


# ---- hand-assembled binary files ------------------------------------------------------------

def assemble(objects, top=0, ref_size=1, offset_size=1, num_objects=None, table_offset=None, offsets=None):
    body = b"bplist00"
    offs = []
    for o in objects:
        offs.append(len(body))
        body += o
    if offsets is not None:
        offs = offsets
    table = len(body) if table_offset is None else table_offset
    body += b"".join(o.to_bytes(offset_size, "big") for o in offs)
    n = len(objects) if num_objects is None else num_objects
    body += b"\0" * 6 + bytes([offset_size, ref_size]) + struct.pack(">QQQ", n, top, table)
    return body


def ascii_obj(s):
    assert len(s) < 15
    return bytes([0x50 | len(s)]) + s


def main():
    os.makedirs(OUT, exist_ok=True)
    p = prefs()
    write("prefs.bplist", plistlib.dumps(p, fmt=plistlib.FMT_BINARY))
    write("prefs.xml", plistlib.dumps(p, fmt=plistlib.FMT_XML))
    as_strings = dict(p)
    for k in ("ClickSettings", "RecorderSettings", "StartHotKey", "StopHotKey"):
        as_strings[k] = p[k].decode()
    write("prefs_strings.xml", plistlib.dumps(as_strings, fmt=plistlib.FMT_XML))
    write("prefs_none.bplist", plistlib.dumps({"LaunchCount": 1}, fmt=plistlib.FMT_BINARY))
    write("prefs_list.bplist", plistlib.dumps([1, 2], fmt=plistlib.FMT_BINARY))
    write("prefs_bad_entries.xml", plistlib.dumps({
        "ClickSettings": 5,
        "RecorderSettings": b"",
        "StartHotKey": jdata({"keyCode": 65536, "modifiers": 0}),
        "StopHotKey": "{\"keyCode\": 52}",
    }, fmt=plistlib.FMT_XML))

    t = all_types()
    write("types.bplist", plistlib.dumps(t, fmt=plistlib.FMT_BINARY))
    xml_types = dict(t)
    del xml_types["uid"]  # the XML form has no UID
    del xml_types["big"]  # nor integers beyond 64 signed bits
    write("types.xml", plistlib.dumps(xml_types, fmt=plistlib.FMT_XML))

    # Nesting: the top value has depth 0; 64 levels below it are read, 65 are not.
    for levels in (64, 65):
        write(f"nest{levels}.bplist", plistlib.dumps(nested(levels), fmt=plistlib.FMT_BINARY))
        write(f"nest{levels}.xml", plistlib.dumps(nested(levels), fmt=plistlib.FMT_XML))

    # plistlib writes one string object and references it 1,000 times.
    write("shared.bplist", plistlib.dumps(["x" * 1000] * 1000, fmt=plistlib.FMT_BINARY))

    # Patched plistlib output.
    good = plistlib.dumps({"a": [1, "two"]}, fmt=plistlib.FMT_BINARY)
    write("h_short.bplist", good[:8] + good[-31:])           # fewer than 32 bytes after the header
    write("h_truncated.bplist", good[:-7])                   # trailer cut
    trailer = len(good) - 32

    def patched(pos, value, width):
        b = bytearray(good)
        b[trailer + pos:trailer + pos + width] = value.to_bytes(width, "big")
        return bytes(b)

    write("h_zero_objects.bplist", patched(8, 0, 8))
    write("h_too_many_objects.bplist", patched(8, 1048577, 8))
    write("h_top_eq_count.bplist", patched(16, good[trailer + 15], 8))
    write("h_offset_size_0.bplist", patched(6, 0, 1))
    write("h_ref_size_9.bplist", patched(7, 9, 1))
    write("h_table_past_end.bplist", patched(24, trailer + 1, 8))
    write("h_table_below_8.bplist", patched(24, 7, 8))
    write("h_table_huge.bplist", patched(24, 2**64 - 1, 8))

    # Hand-assembled.
    write("h_offset_outside.bplist", assemble([b"\x09"], offsets=[200]))
    write("h_offset_in_header.bplist", assemble([b"\x09"], offsets=[3]))
    write("h_self_array.bplist", assemble([b"\xa1\x00"]))
    write("h_cycle_via_dict.bplist", assemble([b"\xa1\x01", b"\xd1\x02\x00", ascii_obj(b"k")]))
    write("h_ref_out_of_range.bplist", assemble([b"\xa1\x05"]))
    write("h_dict_int_key.bplist", assemble([b"\xd1\x01\x01", b"\x10\x05"]))
    write("h_int_0x15.bplist", assemble([b"\x15" + b"\0" * 32]))
    write("h_int_short.bplist", assemble([b"\x13\x00\x00"]))
    write("h_real_0x24.bplist", assemble([b"\x24" + b"\0" * 16]))
    write("h_date_short.bplist", assemble([b"\x33\x00\x00\x00"]))
    write("h_type_0x70.bplist", assemble([b"\x70"]))
    write("h_type_0xF0.bplist", assemble([b"\xf0"]))
    # Element counts: a 15 marker must be followed by an integer marker of at most 8 bytes.
    write("h_count_not_int.bplist", assemble([b"\x5f\x20\x01"]))
    write("h_count_int_16.bplist", assemble([b"\x5f\x14" + b"\0" * 16]))
    write("h_count_past_end.bplist", assemble([b"\x5f\x13\x00"]))
    write("h_ascii_past_end.bplist", assemble([b"\x5f\x10\x40abc"]))
    write("h_data_huge_count.bplist", assemble([b"\x4f\x13" + (2**64 - 1).to_bytes(8, "big")]))
    # 2^63 UTF-16 units: twice the count wraps to 0 in 64 bits.
    write("h_utf16_count_wraps.bplist", assemble([b"\x6f\x13" + (2**63).to_bytes(8, "big")]))
    write("h_utf16_past_end.bplist", assemble([b"\x63\x00\x41\x00"]))
    write("h_array_count_huge.bplist", assemble([b"\xaf\x13" + (2**62).to_bytes(8, "big")]))
    write("h_array_refs_past_end.bplist", assemble([b"\xa8\x00\x00"], num_objects=4, offsets=[8, 8, 8, 8]))
    write("h_dict_too_many_pairs.bplist", assemble([b"\xd3" + b"\x01" * 6, ascii_obj(b"k")]))
    write("h_uid_past_end.bplist", assemble([b"\x8f\x01\x02"]))


if __name__ == "__main__":
    main()
