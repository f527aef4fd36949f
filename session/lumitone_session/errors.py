class SessionError(Exception):
    """GIMP did not start, did not answer in time, or the batch failed."""
