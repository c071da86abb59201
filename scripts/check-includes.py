#!/usr/bin/env python3
"""Checks that every include in the product's folders runs the way the layout allows.

One library per folder, the dependencies one way:

  front -> protocol -> profile, serial, stream -> codec, time
  serial -> platform/pc -> platform/host, time;  sim -> codec, time, platform/pc, platform/host
  check -> profile;  platform/posix, platform/windows -> platform/pc, platform/host

A folder may include its own headers and those of every folder it reaches. The host contract
(platform/host) is below every library, so any of them may use the host's services; the emulated PC
(platform/pc) is for those that drive the PC. platform/host never includes platform/pc. A host's
own folder (platform/posix, platform/windows) is included only from inside it, or from a file of
another folder named for that host (ecfsim_posix.cpp). Only the hosts' folders include the OS's
headers: a portable file includes no <name.h> (C++ code uses <cstdio>, <csignal>...).

Usage: check-includes.py [SOURCE_DIR]; prints one line per include the layout does not allow and
exits 1 when there is one.
"""
import os
import re
import sys

# What each folder may include directly, besides itself; the closure below adds what those reach.
DIRECT = {
    "time": [],
    "codec": ["time"],
    "platform/host": [],
    "platform/pc": ["platform/host", "time"],
    "platform/posix": ["platform/pc", "platform/host"],
    "platform/windows": ["platform/pc", "platform/host"],
    "serial": ["platform/pc", "time"],
    "stream": ["codec", "time", "platform/host"],
    "profile": ["codec", "time", "platform/host"],
    "protocol": ["profile", "serial", "stream", "codec", "time"],
    "sim": ["codec", "time", "platform/pc", "platform/host"],
    # The program's main registers the simulated printer's line kind (sim:).
    "front": ["protocol", "sim"],
    "check": ["profile"],
}
HOSTS = {"platform/posix": "_posix", "platform/windows": "_windows"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def reach():
    allowed = {}
    for folder in DIRECT:
        seen, todo = {folder}, list(DIRECT[folder])
        while todo:
            f = todo.pop()
            if f not in seen:
                seen.add(f)
                todo.extend(DIRECT[f])
        allowed[folder] = seen
    return allowed


def folder_of(path):
    """The library folder of a path from the source root ("platform/host/common/x.h" -> "platform/host")."""
    parts = path.split("/")
    name = "/".join(parts[:2]) if parts[0] == "platform" else parts[0]
    return name if name in DIRECT else None


def check(root):
    allowed = reach()
    faults = []
    for folder in DIRECT:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")
                stem = os.path.splitext(name)[0]
                with open(os.path.join(base, name), encoding="utf-8") as text:
                    for number, line in enumerate(text, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, target = m.groups()
                        where = "%s:%d: %s" % (path, number, line.strip())
                        if kind == "<":
                            if target.endswith(".h") and folder not in HOSTS:
                                faults.append(where + ": only platform/posix and platform/windows "
                                              "include the OS's headers")
                            continue
                        to = folder_of(target)
                        if to is None:
                            continue
                        if to in HOSTS and to != folder:
                            if not stem.endswith(HOSTS[to]):
                                faults.append(where + ": %s is included only from inside it or from "
                                              "a file named *%s" % (to, HOSTS[to]))
                            continue
                        if to not in allowed[folder] and to not in HOSTS:
                            faults.append(where + ": %s may not include %s (it reaches %s)"
                                          % (folder, to, ", ".join(sorted(allowed[folder] - {folder})) or "nothing"))
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print("check-includes: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
