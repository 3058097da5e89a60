#!/usr/bin/env python3
"""Installs the build into a scratch prefix and rehearses with what was installed, started from a
folder that holds nothing of ours: the simulator must find its sermon beside itself, and the bridge
must carry a slide from it to the notes sink and end the service on SIGTERM.

    check_install.py CMAKE BUILD_DIR
"""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 30  # seconds for any one thing to happen: generous, only a hang takes it


class Tool:
    """A running program whose output lines are read as they come."""

    def __init__(self, argv, cwd, env, stdin=subprocess.DEVNULL):
        self.name = os.path.basename(argv[0])
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, pattern):
        """The first match of `pattern` in a line from now on; fails when the program ends first."""
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                line = self.lines.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                fail(f"{self.name}: no line matching {pattern!r}", self)
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m

    def end(self, sig=None):
        """The exit status, after `sig` (if any)."""
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail(f"{self.name}: still running {LIMIT}s after it was told to stop", self)


tools = []


def fail(what, tool=None):
    print("FAIL:", what)
    if tool is not None:
        print("\n".join(f"  {tool.name}| {line}" for line in tool.seen))
    for t in tools:
        if t.proc.poll() is None:
            t.proc.kill()
    sys.exit(1)


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="bridge-install-")
    try:
        rehearse(cmake, build, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("ok: installed and rehearsed from", build)


def rehearse(cmake, build, scratch):
    prefix = os.path.join(scratch, "prefix")
    out = subprocess.run([cmake, "--install", build, "--prefix", prefix], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if out.returncode != 0:
        fail("cmake --install:\n" + out.stdout)

    unit = "local.bridge.plist" if sys.platform == "darwin" else "bridge.service"
    sermon = os.path.join(prefix, "share", "bridge", "sermon.json")
    for path in ("bin/bridge", "bin/pro-simulator", "bin/notes-sink", "libexec/bridge/tone",
                 "share/bridge/sermon.json", "share/doc/bridge/README.md",
                 "share/doc/bridge/examples/" + unit):
        if not os.path.isfile(os.path.join(prefix, path)):
            fail("not installed: " + path)

    # Nothing of ours here: no demo/ folder, no .env.
    elsewhere = os.path.join(scratch, "elsewhere")
    os.mkdir(elsewhere)
    env = {k: v for k, v in os.environ.items() if k != "BRIDGE_TOKEN"}
    bin_dir = os.path.join(prefix, "bin")

    sink = Tool([os.path.join(bin_dir, "notes-sink"), "--port", "0"], elsewhere, env)
    tools.append(sink)
    sink_url = sink.wait_for(r"^notes-sink listening on (ws://127\.0\.0\.1:\d+)").group(1)

    sim = Tool([os.path.join(bin_dir, "pro-simulator"), "--port", "0"], elsewhere, env,
               stdin=subprocess.PIPE)
    tools.append(sim)
    m = sim.wait_for(r"listening on (http://127\.0\.0\.1:\d+), showing .* from (.+) \(")
    pro_url, shown = m.group(1), m.group(2)
    if os.path.realpath(shown) != os.path.realpath(sermon):
        fail(f"the simulator shows {shown}, not the installed {sermon}", sim)

    bridge = Tool([os.path.join(bin_dir, "bridge"), "--pro", pro_url, "--server", sink_url,
                   "--church", "demo"], elsewhere, env)
    tools.append(bridge)
    sink.wait_for(r"^slide #\d+ ")
    status = bridge.end(signal.SIGTERM)
    if status != 0:
        fail(f"bridge exited with {status} after SIGTERM", bridge)
    sink.wait_for(r"^service ended at ")

    sim.proc.stdin.write("quit\n")
    sim.proc.stdin.flush()
    if sim.end() != 0:
        fail("pro-simulator did not quit cleanly", sim)
    sink.end(signal.SIGINT)


if __name__ == "__main__":
    main()
