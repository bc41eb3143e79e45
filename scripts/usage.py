"""What every Python script of the tree does with its command line before it acts, as
scripts/usage.sh does for the shell scripts: -h or --help first prints the script's opening text
(what it does and how it is called), exit status 0; an option it does not take, or arguments it
does not take, is named on one line on standard error, exit status 2."""

import pathlib
import sys


def usage_error(argv, text):
    """One line on standard error naming the script and what was wrong; exit status 2."""
    print(f"{pathlib.Path(argv[0]).name}: {text} (--help says what it takes)", file=sys.stderr)
    return 2


def answer_command_line(argv, doc, takes, what_it_takes, options=()):
    """None when the script may go on with |argv|; else the status it exits with, having
    answered. |takes| judges the arguments (options included); |what_it_takes| says, when it
    refuses them, what the script takes; |options| are the options it knows besides --help."""
    if argv[1:2] in (["-h"], ["--help"]):
        print(doc.strip())
        return 0
    unknown = [argument for argument in argv[1:] if argument.startswith("-")
               and argument not in options]
    if unknown:
        return usage_error(argv, f"unknown option {unknown[0]}")
    if not takes(argv[1:]):
        return usage_error(argv, what_it_takes)
    return None
