"""A recording stand-in for the outside updater that the gateway starts by
name from PATH when the dashboard asks for an update. The program, called
"Tovik QEN Updater", is a small Python script in its own bin directory: each
run appends one JSON line (its arguments, its working directory and the
content of the request file it found) to a record file, and then writes the
status file the test chose, as a real updater would report its progress.

    updater = FakeUpdater(tmp_path / "updater", update_dir=tmp_path)
    updater.next_status = {"state": "checking", "message": "Looking for a release"}
    env = {"PATH": updater.path_env()}          # for the gateway process
    ...
    updater.runs()   # [{"args": [], "cwd": ..., "request": "1700000000\\n"}]

Standard library only. The script returns at once (the gateway waits for
it); it never touches anything outside `update_dir` and its own directory.
"""
import json
import os
import pathlib
import stat

PROGRAM_NAME = "Tovik QEN Updater"

_SCRIPT = """#!/usr/bin/python3
import json, os, sys, time
HERE = {here!r}
UPDATE_DIR = {update_dir!r}
try:
    with open(os.path.join(UPDATE_DIR, "update.request"), encoding="utf-8") as f:
        request = f.read()
except OSError:
    request = None
with open(os.path.join(HERE, "runs.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps({{"args": sys.argv[1:], "cwd": os.getcwd(), "request": request}}) + "\\n")
try:
    with open(os.path.join(HERE, "next_status.json"), encoding="utf-8") as f:
        status = json.load(f)
except OSError:
    status = None
if status is not None:
    status.setdefault("at", int(time.time()))
    tmp = os.path.join(UPDATE_DIR, "update-status.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(status, f)
    os.replace(tmp, os.path.join(UPDATE_DIR, "update-status.json"))
"""


class FakeUpdater:
    def __init__(self, workdir, update_dir):
        self.dir = pathlib.Path(workdir)
        self.bin = self.dir / "bin"
        self.bin.mkdir(parents=True, exist_ok=True)
        self.update_dir = pathlib.Path(update_dir)
        self.program = self.bin / PROGRAM_NAME
        self.program.write_text(_SCRIPT.format(here=str(self.dir), update_dir=str(self.update_dir)))
        self.program.chmod(self.program.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    @property
    def next_status(self):
        try:
            return json.loads((self.dir / "next_status.json").read_text())
        except FileNotFoundError:
            return None

    @next_status.setter
    def next_status(self, status):
        """What the next run writes to "update-status.json" ("at" defaults to
        the time of the run); None writes nothing."""
        path = self.dir / "next_status.json"
        if status is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(json.dumps(status))

    def path_env(self):
        """A PATH with the fake's directory in front."""
        return str(self.bin) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    def runs(self):
        try:
            text = (self.dir / "runs.jsonl").read_text()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line]

    def write_status(self, **status):
        """Writes "update-status.json" now, as the updater would later on."""
        tmp = self.update_dir / "update-status.json.tmp"
        tmp.write_text(json.dumps(status))
        os.replace(tmp, self.update_dir / "update-status.json")
