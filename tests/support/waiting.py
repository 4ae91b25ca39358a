"""Waiting for an event with a bounded time-out, for the Python tests: the
one helper they share instead of sleeping for a guess."""

import time


def wait_until(condition, timeout=10.0, interval=0.05):
    """Calls `condition` every `interval` seconds until it returns a true
    value or `timeout` seconds have passed; that value, or the last false
    one (the caller asserts on it)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
