# SPDX-License-Identifier: GPL-3.0-or-later
"""python3 -m lumitone_session: the install script's view of GIMP.

    python3 -m lumitone_session describe [--host gimp2|gimp3]
prints the GIMP found as shell assignments (family, version, series,
console, gui, gimptool, profile), or says on stderr why there is none;
    python3 -m lumitone_session run [--host gimp2|gimp3] [--user-profile]
        [--plugin NAME=PATH] [--gegl-op PATH] [--timeout S]
        --load FILE.scm --call PROCEDURE [ARG...]
calls (PROCEDURE "ARG" ...) after the host's dialect and FILE.scm, prints
what it said with (gimp-message ...), and exits 0 only if the call succeeded.
"""
import argparse
import os
import sys
from typing import Optional, Sequence

from .errors import SessionError
from .host import HOSTS, find_host, gimptool
from .scheme import scheme_call, scheme_string
from .session import Session, shell_quote


def describe(host) -> int:
    try:
        tool = gimptool(host)
    except SessionError:
        tool = ""
    facts = {"family": host.name, "version": host.version, "series": host.series,
             "console": host.console, "gui": host.gui, "gimptool": tool,
             "profile": host.user_profile()}
    for key, value in facts.items():
        print("%s=%s" % (key, shell_quote(value)))
    return 0


def run(host, args) -> int:
    plugins = dict(p.split("=", 1) for p in args.plugin)
    session = Session(host, plugins=plugins, gegl_ops=args.gegl_op,
                      user_profile=args.user_profile)
    try:
        result = session.run("(begin %s (load %s) %s)" % (
            session.dialect(), scheme_string(os.path.abspath(args.load)),
            scheme_call(args.call, *args.args)), timeout=args.timeout)
    except SessionError as e:
        print(e, file=sys.stderr)
        session.close(failed=True)
        return 1
    for message in result.messages():
        print(message)
    session.close()
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m lumitone_session",
                                     description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("describe", "run"):
        command = commands.add_parser(name)
        command.add_argument("--host", choices=sorted(HOSTS), help="default: the one installed")
    call = commands.choices["run"]
    call.add_argument("--user-profile", action="store_true",
                      help="run on the user's own GIMP profile instead of a throwaway one")
    call.add_argument("--plugin", action="append", default=[], metavar="NAME=PATH")
    call.add_argument("--gegl-op", action="append", default=[], metavar="PATH")
    call.add_argument("--timeout", type=float, default=300)
    call.add_argument("--load", required=True, metavar="FILE.scm")
    call.add_argument("--call", required=True, metavar="PROCEDURE")
    call.add_argument("args", nargs="*", metavar="ARG")
    args = parser.parse_args(argv)
    try:
        host = find_host(args.host)
    except SessionError as e:
        print(e, file=sys.stderr)
        return 1
    return describe(host) if args.command == "describe" else run(host, args)


if __name__ == "__main__":
    sys.exit(main())
