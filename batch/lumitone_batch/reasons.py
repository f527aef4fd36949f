"""Reasons a person can act on, from what GIMP said about a file."""
import re

_NAMES = {"gimp-file-load": "GIMP could not load it",
          "gimp-file-save": "GIMP could not save it",
          "mean-hue-remap": "the filter failed"}


def from_gimp(error: str, log_text: str) -> str:
    """`error`: Script-Fu's error text; `log_text`: what GIMP printed meanwhile,
    where the file plug-ins' own warnings tell the details."""
    text = re.sub(r"^\([^)]*: \d+\) ", "", error)  # Script-Fu's "(file : line) "
    match = re.match(r"Procedure execution of (\S+) failed(?:: )?", text)
    if match:
        what = _NAMES.get(match.group(1), match.group(0))
        rest = text[match.end():]
        text = what + (": " + rest if rest else "")
    details = [m.group(2).strip() for m in re.finditer(
        r"^(.*)-(?:Warning|Error): (.+)$", log_text, re.M)
        if not m.group(1).startswith(("script-fu", "GIMP"))]
    if details and not text.endswith(tuple(details)):
        text += " (" + "; ".join(dict.fromkeys(details)) + ")"
    return text.strip() or "GIMP could not convert it"


def tail(log_text: str, lines: int = 3) -> str:
    """The last lines GIMP printed, as one line."""
    return " ".join(log_text.strip().splitlines()[-lines:])


def saving(error: str) -> bool:
    """Whether Script-Fu's `error` is that of a procedure that writes a file."""
    return re.search(r"Procedure execution of \S*(?:save|export)", error) is not None
