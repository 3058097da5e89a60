#!/usr/bin/env python3
"""Parses the example Task Scheduler task and checks what the README relies on."""
import sys
import xml.etree.ElementTree as ET

ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
root = ET.parse(sys.argv[1]).getroot()
problems = []


def text(path):
    e = root.find(path, ns)
    return None if e is None else (e.text or "").strip()


def want(ok, what):
    if not ok:
        problems.append(what)


want(root.tag == "{%s}Task" % ns["t"], "a Task in Task Scheduler's namespace")
want(text("t:Triggers/t:LogonTrigger/t:Enabled") == "true", "an enabled log-on trigger")
want(text("t:Principals/t:Principal/t:LogonType") == "InteractiveToken",
     "runs as the user logged in (the microphone needs the session)")
want(text("t:Settings/t:ExecutionTimeLimit") == "PT0S", "no time limit")
want(text("t:Settings/t:MultipleInstancesPolicy") == "IgnoreNew", "one bridge at a time")
want(text("t:Settings/t:DisallowStartIfOnBatteries") == "false", "starts on battery")
want(text("t:Settings/t:StopIfGoingOnBatteries") == "false", "keeps running on battery")
command = text("t:Actions/t:Exec/t:Command") or ""
want(command.endswith("\\bridge.exe"), "the action starts bridge.exe")
want(bool(text("t:Actions/t:Exec/t:WorkingDirectory")), "a working folder (the folder of .env)")
if problems:
    print("\n".join("missing: " + w for w in problems))
    sys.exit(1)
print("ok:", sys.argv[1])
