# SPDX-License-Identifier: GPL-3.0-or-later
"""The host the tests run against, and GIMP sessions set up for tests: the
plug-ins under test linked in, sanitizer reports caught."""
import os
import unittest

import lumitone_session
from lumitone_session import identity, scheme_string  # noqa: F401 (for the tests)
from lumitone_session.session import scheme_definitions

# LUMITONE_HOST names the host family (gimp2, gimp3), whose installed GIMP
# is found as lumitone-batch finds it; LUMITONE_PLUGIN is the plug-in under
# test and LUMITONE_GEGL_OP the operation, where there is one.
HOST = lumitone_session.find_host(os.environ.get("LUMITONE_HOST"))


def plugins_under_test():
    plugin = os.environ.get("LUMITONE_PLUGIN")
    plugins = {identity.PLUGIN_BINARY: plugin} if plugin else {}
    # Plug-ins that a host's test harness needs besides (GIMP 3's saves
    # drawables through one): LUMITONE_HARNESS_PLUGINS="NAME=PATH;...".
    for entry in filter(None, os.environ.get("LUMITONE_HARNESS_PLUGINS", "").split(";")):
        name, _, path = entry.partition("=")
        plugins[name] = path
    return plugins


def gegl_ops_under_test():
    op = os.environ.get("LUMITONE_GEGL_OP")
    return [op] if op else []


# Whether the plug-in converts the pixels itself: always on GIMP 2.10, and
# on GIMP 3 where its core has no operation to run.
PLUGIN_CONVERTS = HOST.filter_kind == "plug-in" or not gegl_ops_under_test()


def session(root=None, plugins=None, **options):
    """A session on HOST with the plug-in under test (or `plugins`)."""
    return lumitone_session.Session(
        options.pop("host", HOST), root,
        plugins=plugins_under_test() if plugins is None else plugins,
        gegl_ops=options.pop("gegl_ops", gegl_ops_under_test()), sanitizer_logs=True,
        **options)


def gimp_session_run(root, code, plugins=None, timeout=300):
    """Runs Script-Fu `code` after the host's dialect in a throwaway session
    under `root` and returns what GIMP printed; raises if the batch command
    failed."""
    with session(root, plugins=plugins) as s:
        return s.run("(begin %s %s)" % (s.dialect(), code), timeout=timeout).log


def only_on(*names):
    """Skips a test class or test unless HOST is one of `names`."""
    return unittest.skipUnless(HOST.name in names, "a %s test; the host is %s" % (
        "/".join(names), HOST.name))


GIMP2_ONLY = only_on("gimp2")
GIMP3_ONLY = only_on("gimp3")


def load_harness(harness, host=None):
    """Script-Fu that loads a test harness after what all harnesses share:
    the filter's names and the host's dialect (Session.dialect), and
    report.scm (lumitone-say and friends)."""
    here = os.path.dirname(os.path.abspath(__file__))
    host = host or HOST
    return "%s (load %s) (load %s) (load %s)" % (
        scheme_definitions(host), scheme_string(host.dialect),
        scheme_string(os.path.join(here, "report.scm")), scheme_string(harness))
