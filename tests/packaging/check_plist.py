#!/usr/bin/env python3
"""Parses the example LaunchAgent and checks the keys the README relies on."""
import plistlib
import sys

with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)

problems = []


def want(ok, what):
    if not ok:
        problems.append(what)


want(p.get("Label") == "local.bridge", "Label local.bridge")
args = p.get("ProgramArguments", [])
want(bool(args) and args[0].endswith("/bridge"), "ProgramArguments start with the bridge")
want(p.get("WorkingDirectory", "").startswith("/Users/"), "WorkingDirectory (the folder of .env)")
want(p.get("RunAtLoad") is True, "RunAtLoad")
want(p.get("KeepAlive") == {"SuccessfulExit": False}, "KeepAlive restarts only after a failure")
for key in ("StandardOutPath", "StandardErrorPath"):
    want("/Library/Logs/" in p.get(key, ""), key + " under ~/Library/Logs")
want("/opt/homebrew/bin" in p.get("EnvironmentVariables", {}).get("PATH", ""),
     "PATH with Homebrew's ffmpeg")
if problems:
    print("\n".join("missing: " + w for w in problems))
    sys.exit(1)
print("ok:", sys.argv[1])
