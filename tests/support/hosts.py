"""The host the tests run against, and GIMP sessions set up for tests: the
plug-ins under test linked in, sanitizer reports caught."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "session"))
import gimp_session  # noqa: E402
from gimp_session import scheme_string  # noqa: E402,F401

# LUMITONE_HOST names the host (gimp2, gimp3); LUMITONE_PLUGIN is the
# plug-in under test and LUMITONE_GEGL_OP the operation, where there is one.
HOST = gimp_session.HOSTS[os.environ.get("LUMITONE_HOST", "gimp2")]


def plugins_under_test():
    plugin = os.environ.get("LUMITONE_PLUGIN")
    plugins = {"mean-hue-remap": plugin} if plugin else {}
    # Plug-ins that a host's test harness needs besides (GIMP 3's saves
    # drawables through one): LUMITONE_HARNESS_PLUGINS="NAME=PATH;...".
    for entry in filter(None, os.environ.get("LUMITONE_HARNESS_PLUGINS", "").split(";")):
        name, _, path = entry.partition("=")
        plugins[name] = path
    return plugins


def gegl_ops_under_test():
    op = os.environ.get("LUMITONE_GEGL_OP")
    return [op] if op else []


def session(root=None, plugins=None, **options):
    """A session on HOST with the plug-in under test (or `plugins`)."""
    return gimp_session.Session(
        HOST, root, plugins=plugins_under_test() if plugins is None else plugins,
        gegl_ops=options.pop("gegl_ops", gegl_ops_under_test()), sanitizer_logs=True,
        **options)


def gimp_session_run(root, code, plugins=None, timeout=300):
    """Runs Script-Fu `code` in a throwaway session under `root` and returns
    what GIMP printed; raises if the batch command failed."""
    with session(root, plugins=plugins) as s:
        return s.run(code, timeout=timeout).log


def only_on(*names):
    """Skips a test class or test unless HOST is one of `names`."""
    import unittest
    return unittest.skipUnless(HOST.name in names, "a %s test; the host is %s" % (
        "/".join(names), HOST.name))


GIMP2_ONLY = only_on("gimp2")
GIMP3_ONLY = only_on("gimp3")


def load_harness(harness):
    """Script-Fu that loads a test harness after what all harnesses share
    (report.scm: lumitone-say and friends)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return "(load %s) (load %s)" % (scheme_string(os.path.join(here, "report.scm")),
                                    scheme_string(harness))
