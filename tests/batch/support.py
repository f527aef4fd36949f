"""What the host tests of the batch command and the package share: the
expected result of the filter and a way to run Script-Fu in a headless GIMP
with a throwaway profile."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["LUMITONE_BATCH_SOURCE"])
import lumitone_batch  # noqa: E402  (its profile and GIMP command line)


def load_table():
    out = subprocess.run([os.environ["LUMITONE_PRINT_TABLE"]], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    rows = [tuple(map(int, line.split())) for line in out.splitlines()]
    assert len(rows) == 256
    return rows


TABLE = load_table()


def remapped(image):
    """What the filter makes of `image`, pixel by pixel, as RGB(A) tuples;
    gray images keep one channel (plus alpha) and get the luminance."""
    if image.channels in (1, 2):
        return [(TABLE[p[0]][3],) + tuple(p[1:]) for p in image.pixels()]
    return [tuple(TABLE[(p[0] + p[1] + p[2]) // 3][:3]) + tuple(p[3:]) for p in image.rgb()]


def gimp_session(root, code, plugins=None):
    """Runs Script-Fu `code` in a headless GIMP with a throwaway profile under
    `root` and returns what it printed; fails if the batch command failed."""
    profile = lumitone_batch.make_profile(tempfile.mkdtemp(dir=root), plugins or {})
    out = subprocess.run(lumitone_batch.gimp_command(code), env=lumitone_batch.gimp_env(profile),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, errors="replace",
                         timeout=300).stdout
    assert "batch command executed successfully" in out, out
    return out
