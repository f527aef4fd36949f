# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs GIMP for lumitone: the one place that knows how to find and start a
host. lumitone-batch, the tests, the benchmarks and the install script's
demo all start GIMP through it, on GIMP 2.10 and GIMP 3.x alike.

- host: one `Host` row per GIMP family, and finding the installed GIMP by
  its programs and what they answer (find_host, identify_host);
- session: a throwaway profile and GIMP run on it (`Session`);
- server: a client of Script-Fu's server in a running GIMP;
- identity: the filter's names (identity.txt), also for Script-Fu;
- formats: every image format lumitone knows, in one table (what an output
  holds, GIMP 3's export, the header and completeness checks);
- proc: the one scan of /proc (a run's processes by their environment)
  and whether a process is alive, for the session, lumitone-batch and the
  tests;
- dialect-HOST.scm: each family's Script-Fu API, loaded first by every
  Scheme program (Session.dialect()).

Text for Script-Fu goes through `scheme_string`, which turns it into data
that no quote, backslash or parenthesis in it can turn into code.
"""
from .errors import SessionError
from .host import FAMILIES, GIMP2, GIMP3, HOSTS, Host, find_host, gimptool, identify_host
from .scheme import scheme_call, scheme_string
from .server import ScriptFuServer, free_port
from .session import Result, Session, stop
from . import identity

__all__ = ["identity", "FAMILIES", "GIMP2", "GIMP3", "HOSTS", "Host", "Result", "ScriptFuServer", "Session",
           "SessionError", "find_host", "free_port", "gimptool", "identify_host", "scheme_call",
           "scheme_string", "stop"]
