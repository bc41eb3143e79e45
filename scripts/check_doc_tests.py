#!/usr/bin/env python3
"""Checks that every test docs/behaviour.md and docs/platform.md name still exists.

A reference is a code span of the form `file.cc: Suite.Name` (the test Suite.Name must be defined
in a file of that name), `Suite.Name` after such a span in the same table cell (the same file
first, then anywhere; `Suite.Prefix*` names the tests that begin so), or a source file alone,
`file.cc` or `folder/file.h` (a file of that name must exist). A test is defined by TEST, TEST_F,
TEST_P, TYPED_TEST or TYPED_TEST_P; a parameterized test's instantiation prefix ("Prefix/") and
case suffix ("/0") may be written or left out.

Usage: check_doc_tests.py [ROOT]   (default: the repository that holds this script)
       check_doc_tests.py --self-test
"""

import pathlib
import re
import sys
import tempfile

import usage

DOCS = ["docs/behaviour.md", "docs/platform.md"]
CODE_ROOTS = ["source", "native", "updater", "launcher", "apps", "bench", "fuzz"]
TEST_MACRO = re.compile(
    r"\b(?:TYPED_TEST_P|TYPED_TEST|TEST_P|TEST_F|TEST)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")
SPAN = re.compile(r"`([^`]+)`")
FILE_AND_TEST = re.compile(r"^([\w./-]+\.cc):\s*(?:\w+/)?(\w+)\.(\w+)(?:/\w+)?$")
TEST_ONLY = re.compile(r"^(?:\w+/)?([A-Z]\w*Test\w*)\.([A-Z]\w*)(\*|/\w+)?$")
FILE_ONLY = re.compile(r"^([\w./-]+\.(?:cc|h))$")


def defined_tests(root):
    """File name -> set of "Suite.Name" defined in the files of that name (every .cc and .h)."""
    tests = {}
    for code_root in CODE_ROOTS:
        folder = root / code_root
        if not folder.is_dir():
            continue
        for path in folder.rglob("*"):
            if path.suffix not in (".cc", ".h") or not path.is_file():
                continue
            names = tests.setdefault(path.name, set())
            text = path.read_text(encoding="utf-8", errors="replace")
            names.update(f"{suite}.{name}" for suite, name in TEST_MACRO.findall(text))
    return tests


def stale_references(root):
    """Each reference of the documents that names no existing test or file, as text."""
    tests = defined_tests(root)
    everywhere = set().union(*tests.values()) if tests else set()
    stale = []
    for doc in DOCS:
        path = root / doc
        if not path.is_file():
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for cell in line.split(" | "):
                current_file = None
                for span in SPAN.findall(cell):
                    where = f"{doc}:{number}: `{span}`"
                    if match := FILE_AND_TEST.match(span):
                        current_file = pathlib.PurePath(match.group(1)).name
                        test = f"{match.group(2)}.{match.group(3)}"
                        if current_file not in tests:
                            stale.append(f"{where}: no file {current_file}")
                        elif test not in tests[current_file]:
                            stale.append(f"{where}: no test {test} in {current_file}")
                    elif match := TEST_ONLY.match(span):
                        test = f"{match.group(1)}.{match.group(2)}"
                        if match.group(3) == "*":
                            if not any(name.startswith(test) for name in everywhere):
                                stale.append(f"{where}: no test begins {test}")
                            continue
                        if current_file and test in tests.get(current_file, set()):
                            continue
                        if test not in everywhere:
                            stale.append(f"{where}: no test {test}")
                    elif match := FILE_ONLY.match(span):
                        current_file = pathlib.PurePath(match.group(1)).name
                        if current_file not in tests:
                            stale.append(f"{where}: no file {current_file}")
    return stale


def self_test():
    """A tree with one test of each kind, and documents that name them well and badly."""
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        (root / "source/a").mkdir(parents=True)
        (root / "docs").mkdir()
        (root / "source/a/a_unittest.cc").write_text(
            "TEST(ATest, Plain) {}\nTEST_F(AFixtureTest, Fixed) {}\n"
            "TEST_P(AParamTest, Each) {}\nINSTANTIATE_TEST_SUITE_P(All, AParamTest, x);\n")
        (root / "source/a/b_unittest.cc").write_text("TEST(BTest, Other) {}\n")
        good = ("| x | `a_unittest.cc: ATest.Plain`, `AFixtureTest.Fixed`, "
                "`a_unittest.cc: All/AParamTest.Each/0`, `BTest.Other`, `b_unittest.cc`, "
                "`AFixtureTest.Fix*`, `a/a_unittest.cc` (`ORVINTA_CA_FILE`) |\n")
        bad = ("| x | `a_unittest.cc: ATest.Gone` | `c_unittest.cc: CTest.Any` | `GoneTest.Name` "
               "| `c_unittest.cc` | `b_unittest.cc: ATest.Plain` | `BTest.Gone*` | `a/c.h` |\n")
        (root / DOCS[0]).write_text(good)
        if stale_references(root):
            return f"self-test: good references refused: {stale_references(root)}"
        (root / DOCS[0]).write_text(good + bad)
        found = stale_references(root)
        if len(found) != 7:
            return f"self-test: expected the 7 bad references, found {found}"
    return None


def main(argv):
    status = usage.answer_command_line(argv, __doc__, lambda arguments: len(arguments) <= 1,
                                       f"takes one folder, not '{' '.join(argv[1:])}'",
                                       options=["--self-test"])
    if status is not None:
        return status
    if argv[1:] == ["--self-test"]:
        failure = self_test()
        print(failure or "self-test: the check finds every stale reference")
        return 1 if failure else 0
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    if not all((root / doc).is_file() for doc in DOCS):
        print(f"{root}: no {' and '.join(DOCS)}")
        return 1
    stale = stale_references(root)
    for line in stale:
        print(line)
    if stale:
        print(f"{len(stale)} test names in the documents name no test of the tree")
        return 1
    print("every test the documents name exists")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
