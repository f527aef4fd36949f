# SPDX-License-Identifier: GPL-3.0-or-later
"""Text for Script-Fu: anything a caller passes travels as data, never as code."""


def scheme_string(text: str) -> str:
    """A Scheme expression that evaluates to `text` and holds no part of it as
    code: its characters travel as numbers."""
    return "(list->string (map integer->char '(%s)))" % " ".join(str(ord(c)) for c in text)


def scheme_call(procedure: str, *texts: str) -> str:
    """(PROCEDURE "TEXT" ...), every text as data."""
    return "(%s)" % " ".join([procedure] + [scheme_string(t) for t in texts])
