# SPDX-License-Identifier: GPL-3.0-or-later
"""The filter's names (identity.txt, which the build reads too), for Python
and, as definitions, for Script-Fu."""
import os
from typing import Dict

from .scheme import scheme_string

_HERE = os.path.dirname(os.path.abspath(__file__))
# Installed, the file lies beside this package (share/lumitone/identity.txt);
# in the source tree, at the top of it, two folders up.
_INSTALLED = os.path.join(os.path.dirname(_HERE), "identity.txt")
PATH = _INSTALLED if os.path.exists(_INSTALLED) else os.path.join(
    os.path.dirname(os.path.dirname(_HERE)), "identity.txt")


def read(path: str = PATH) -> Dict[str, str]:
    names = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                names[key.strip()] = value.strip()
    return names


NAMES = read()
PROCEDURE = NAMES["procedure_canonical"]
OPERATION = NAMES["operation"]
OPERATION_FILE = NAMES["operation_file"]
PLUGIN_BINARY = NAMES["plugin_binary"]
MENU_PATH = NAMES["menu_path"]
MENU_LABEL = NAMES["menu_label"]


def scheme_definitions() -> str:
    """(define lumitone-NAME "value") for every name: what the dialect files
    call the filter by."""
    return " ".join("(define lumitone-%s %s)" % (key.replace("_", "-"), scheme_string(value))
                    for key, value in sorted(NAMES.items()))
