#!/usr/bin/env python3
"""Checks the signed program's entitlements: the microphone, and nothing that loosens the hardened
runtime (JIT, unsigned memory, other libraries, environment variables for dyld, a debugger).

    check_entitlements.py ENTITLEMENTS
"""
import plistlib
import sys

WANT = {"com.apple.security.device.audio-input": True}

with open(sys.argv[1], "rb") as f:
    got = plistlib.load(f)
if got != WANT:
    print(f"{sys.argv[1]}: {got}, want {WANT}")
    sys.exit(1)
print("ok:", sys.argv[1])
