#!/usr/bin/env python3
"""Sums up a run's processor time as scripts/test_cpu.sh wrote it: the whole run's, the tests
and binaries that cost most (with the share of a core each binary's tests keep busy while they
run), the programs the time went to, and the stale X display sockets with the tests that left
them.

usage: python3 scripts/test_cost.py LOG [TOP]
"""

import collections
import pathlib
import sys

import usage


def main(argv):
    status = usage.answer_command_line(
        argv, __doc__, lambda arguments: len(arguments) == 1 or (len(arguments) == 2 and
                                                                 arguments[1].isdigit()),
        "takes the log and an optional count")
    if status is not None:
        return status
    top = int(argv[2]) if len(argv) == 3 else 40
    tests = []
    try:
        log = open(argv[1], encoding="utf-8", errors="replace")
    except OSError as error:
        print(f"test_cost: cannot read the log: {error}", file=sys.stderr)
        return 1
    with log:
        for number, line in enumerate(log, 1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 7:
                print(f"test_cost: {argv[1]}:{number}: not a line of test_cpu.sh, skipped",
                      file=sys.stderr)
                continue
            user, system, wall, status, programs, stale, command = fields
            words = command.split()
            # bash test_launcher.sh BINARY --gtest_filter=NAME ...
            binary = next((w.rsplit("/", 1)[-1] for w in words if "/" in w and
                           not w.endswith(".sh") and not w.startswith("--")), "?")
            name = next((w.split("=", 1)[1] for w in words if w.startswith("--gtest_filter=")),
                        command)
            tests.append({
                "user": float(user), "system": float(system), "wall": float(wall),
                "status": int(status), "binary": binary, "name": name, "stale": stale.split(),
                "programs": [(p.rsplit(":", 1)[0], float(p.rsplit(":", 1)[1]))
                             for p in programs.split()],
            })
    if not tests:
        print("test_cost: no tests in the log", file=sys.stderr)
        return 1

    user = sum(t["user"] for t in tests)
    system = sum(t["system"] for t in tests)
    wall = sum(t["wall"] for t in tests)
    print(f"{len(tests)} test processes: {user + system:.0f} processor-seconds "
          f"({user:.0f} user, {system:.0f} system, {100 * system / (user + system):.0f} % system), "
          f"{wall:.0f} s of test time")

    print(f"\ntop {top} tests by processor-seconds (user + system, wall):")
    for t in sorted(tests, key=lambda t: -(t["user"] + t["system"]))[:top]:
        print(f"  {t['user'] + t['system']:7.1f} ({t['user']:6.1f} + {t['system']:6.1f}, "
              f"{t['wall']:6.1f} s)  {t['binary']}  {t['name']}")

    binaries = collections.defaultdict(lambda: [0.0, 0.0, 0.0, 0])
    for t in tests:
        b = binaries[t["binary"]]
        b[0] += t["user"]
        b[1] += t["system"]
        b[2] += t["wall"]
        b[3] += 1
    # A binary's share is the part of a core its tests keep busy while they run: processor time
    # over test time. How many tests scripts/test.sh runs at once per core follows from it.
    print("\nbinaries by processor-seconds (user + system, test time, tests, share of a core):")
    for name, (u, s, w, n) in sorted(binaries.items(), key=lambda i: -(i[1][0] + i[1][1])):
        share = (u + s) / w if w else 0
        print(f"  {u + s:8.1f} ({u:7.1f} + {s:6.1f}, {w:7.1f} s, {n:4d}, {share:4.2f})  {name}")

    programs = collections.defaultdict(float)
    for t in tests:
        for name, seconds in t["programs"]:
            programs[name] += seconds
    sampled = sum(programs.values())
    print(f"\nprograms by processor-seconds (sampled; {user + system - sampled:.0f} s went to "
          "programs that lived less than a sample):")
    for name, seconds in sorted(programs.items(), key=lambda i: -i[1])[:top]:
        print(f"  {seconds:8.1f}  {name}")

    stale = [(s, t) for t in tests for s in t["stale"]]
    if stale:
        print("\nstale X display sockets (a test's process listened on them; nobody does now):")
        for socket, t in stale:
            print(f"  {socket}  {t['binary']}  {t['name']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
