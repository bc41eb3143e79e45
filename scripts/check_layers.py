#!/usr/bin/env python3
"""Checks every quoted #include of the tree against the layer rules of docs/architecture.md.

A file belongs to the folder of the rules' table that holds it (the longest match; source/ is left
out of the names). It may include its own folder and the folders named in that folder's row.
Code that is not a test, test support, benchmark or fuzz target never includes a header of a
`test` folder. Within `base`, which everything builds on, no two modules (a header and its source)
need each other, however far round: each can be read, built and tested with only what is below it.

Usage: check_layers.py [ROOT]   (default: the repository that holds this script)
       check_layers.py --self-test
"""

import pathlib
import re
import sys
import tempfile

import usage

RULES_DOC = "docs/architecture.md"
CODE_ROOTS = ["source", "native", "updater", "launcher", "apps", "bench", "fuzz"]
SUFFIXES = {".h", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|(.*)\|\s*$")


def read_rules(root):
    """The rules table: folder -> set of allowed patterns: a folder ("base"), a folder and all
    below it ("base/*"), everything ("*"), or one header ("base/desktop/size.h")."""
    text = (root / RULES_DOC).read_text(encoding="utf-8")
    _, found, rest = text.partition("| folder | may include |")
    if not found:
        sys.exit(f"{RULES_DOC}: no table headed '| folder | may include |'")
    rules = {}
    for line in rest.splitlines()[2:]:
        match = ROW.match(line)
        if not match:
            break
        rules[match.group(1)] = set(re.findall(r"`([^`]+)`", match.group(2)))
    return rules


def folder_of(path, folders):
    """The longest folder of the table that holds |path| (a slash-separated name), or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def allowed(own, target, header, patterns):
    if target == own or "*" in patterns or target in patterns or header in patterns:
        return True
    return any(p.endswith("/*") and (target == p[:-2] or target.startswith(p[:-1]))
               for p in patterns)


def is_test_code(path):
    """Tests, test support, benchmarks and fuzz targets."""
    return ("/test/" in f"/{path}" or path.endswith("_unittest.cc")
            or path.startswith(("bench/", "fuzz/")))


def check(root):
    rules = read_rules(root)
    problems = []
    for top in CODE_ROOTS:
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in SUFFIXES or not file.is_file():
                continue
            relative = file.relative_to(root).as_posix()
            name = relative.removeprefix("source/")
            own = folder_of(name, rules)
            if own is None:
                problems.append(f"{relative}: its folder has no row in {RULES_DOC}")
                continue
            for header in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
                if "/" not in header:
                    continue  # a header of the same folder
                target = folder_of(header, rules)
                if target is None:
                    problems.append(f"{relative}: includes {header}, of a folder with no row")
                elif not allowed(own, target, header, rules[own]):
                    problems.append(f"{relative}: {own} may not include {header} ({target})")
                elif is_test_code(header) and not is_test_code(name):
                    problems.append(f"{relative}: code outside tests includes {header}")
    return problems


def module_of(path):
    """A module is a header and its source: "base/logging" for base/logging.h and .cc."""
    return path.rsplit(".", 1)[0]


def circles(root, folder):
    """The circles of module includes among the code (tests left out) under source/|folder|, each
    as the modules of one circle, from its first module by name round to it again."""
    edges = {}
    for file in sorted((root / "source" / folder).rglob("*")):
        name = file.relative_to(root / "source").as_posix()
        if file.suffix not in SUFFIXES or not file.is_file() or is_test_code(name):
            continue
        targets = edges.setdefault(module_of(name), set())
        for header in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            if header.startswith(folder + "/") and not is_test_code(header):
                targets.add(module_of(header))
    for module, targets in edges.items():
        targets.discard(module)
        targets.intersection_update(edges)
    found = []
    seen = set()
    for start in sorted(edges):
        if start in seen:
            continue
        # The shortest way from |start| back to itself, if any (breadth first).
        before = {}
        queue = [start]
        while queue and start not in before:
            module = queue.pop(0)
            for target in sorted(edges[module]):
                if target not in before:
                    before[target] = module
                    queue.append(target)
        if start not in before:
            continue
        circle = [start]
        while before[circle[-1]] != start:
            circle.append(before[circle[-1]])
        circle.reverse()
        circle.insert(0, start)
        seen.update(circle)
        found.append(circle)
    return found


def self_test():
    """The check must catch a lower folder including a higher one, and pass a clean tree."""
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        (root / "docs").mkdir()
        (root / RULES_DOC).write_text("| folder | may include |\n|---|---|\n"
                                      "| `base` | |\n| `base/net` | `base` |\n| `host` | `base/*` |\n")
        files = {
            "source/base/logging.h": "",
            "source/base/net/channel.h": '#include "base/logging.h"\n',
            "source/base/net/test/relay.h": '#include "base/net/channel.h"\n',
            "source/host/session.cc": '#include "base/net/channel.h"\n',
            "source/host/session_unittest.cc": '#include "base/net/test/relay.h"\n',
        }
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        if check(root):
            return f"a clean tree fails: {check(root)}"
        (root / "source/base/logging.h").write_text('#include "host/session.h"\n')
        (root / "source/host/session.cc").write_text('#include "base/net/test/relay.h"\n')
        (root / "source/common").mkdir()
        (root / "source/common/clip.h").write_text("")
        found = "\n".join(check(root))
        for expected in ["base may not include host/session.h",
                         "session.cc: code outside tests includes base/net/test/relay.h",
                         "common/clip.h: its folder has no row"]:
            if expected not in found:
                return f"missed '{expected}' in:\n{found}"
        if circles(root, "base"):
            return f"a tree without circles has some: {circles(root, 'base')}"
        # Three modules round, one step through a source; a test that would close one is none.
        (root / "source/base/logging.h").write_text('#include "base/net/proxy.h"\n')
        (root / "source/base/net/proxy.cc").write_text('#include "base/net/channel.h"\n')
        (root / "source/base/net/channel_unittest.cc").write_text('#include "base/net/proxy.h"\n')
        if circles(root, "base") != [["base/logging", "base/net/proxy", "base/net/channel",
                                      "base/logging"]]:
            return f"missed the circle logging -> proxy -> channel: {circles(root, 'base')}"
    return None


def main(argv):
    status = usage.answer_command_line(argv, __doc__, lambda arguments: len(arguments) <= 1,
                                       f"takes one folder, not '{' '.join(argv[1:])}'",
                                       options=["--self-test"])
    if status is not None:
        return status
    if argv[1:] == ["--self-test"]:
        failure = self_test()
        print(failure or "layer check self-test passed")
        return 1 if failure else 0
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    if not (root / RULES_DOC).is_file():
        print(f"{root}: no {RULES_DOC}", file=sys.stderr)
        return 1
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layer rules of {RULES_DOC}")
    found = circles(root, "base")
    for circle in found:
        print("modules that include each other: " + " -> ".join(circle))
    if found:
        print(f"{len(found)} circle(s) among the modules of base; break each where one of them "
              "needs only a part of the other (a record or interface of its own, a factory beside "
              "what it makes)")
    return 1 if problems or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
