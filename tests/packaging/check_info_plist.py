#!/usr/bin/env python3
"""Checks the program's Info.plist: the keys macOS reads, and, given the built macOS program, that
the program carries the same plist in its __TEXT,__info_plist section.

    check_info_plist.py INFO_PLIST [PROGRAM]
"""
import plistlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_SEGMENT_64 = 0x19


def section(path, segname, sectname):
    """The bytes of one section of a thin 64-bit little-endian Mach-O file, or None."""
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<8I", data, 0)
    if magic != MH_MAGIC_64:
        raise SystemExit(f"{path}: not a 64-bit Mach-O file (magic {magic:#x})")
    at = 32  # mach_header_64
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<2I", data, at)
        if cmd == LC_SEGMENT_64:
            nsects = struct.unpack_from("<I", data, at + 64)[0]
            s = at + 72  # segment_command_64, then its section_64 records
            for _ in range(nsects):
                sect, seg = struct.unpack_from("<16s16s", data, s)
                size, offset = struct.unpack_from("<QI", data, s + 40)
                if sect.rstrip(b"\0") == sectname and seg.rstrip(b"\0") == segname:
                    return data[offset:offset + size]
                s += 80
        at += cmdsize
    return None


with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)

problems = []
for key in ("CFBundleIdentifier", "CFBundleName", "CFBundleVersion", "NSMicrophoneUsageDescription",
            "NSLocalNetworkUsageDescription"):
    if not p.get(key) or "@" in p[key]:
        problems.append("missing: " + key)

if len(sys.argv) > 2:
    embedded = section(sys.argv[2], b"__TEXT", b"__info_plist")
    if embedded is None:
        problems.append(sys.argv[2] + ": no __TEXT,__info_plist section")
    elif plistlib.loads(embedded.rstrip(b"\0")) != p:
        problems.append(sys.argv[2] + ": its __info_plist is not " + sys.argv[1])

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("ok:", " ".join(sys.argv[1:]))
