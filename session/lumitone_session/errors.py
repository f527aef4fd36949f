# SPDX-License-Identifier: GPL-3.0-or-later
class SessionError(Exception):
    """GIMP did not start, did not answer in time, or the batch failed."""
