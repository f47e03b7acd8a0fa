"""The one way the test scripts wait for something: poll a condition until it holds."""
import time


def _poll(cond, timeout, interval):
    # (True, value) once cond returns a true value; (False, last value or exception) when the
    # time is up. A condition that raises an Exception is not ready yet.
    end = time.monotonic() + timeout
    while True:
        try:
            last = cond()
            if last:
                return True, last
        except Exception as e:
            last = e
        if time.monotonic() >= end:
            return False, last
        time.sleep(interval)


def wait_until(cond, timeout=20.0, interval=0.05, what="condition"):
    """Calls cond every `interval` seconds until it returns a true value, and returns that
    value. When it has not within `timeout` seconds: AssertionError naming `what` and the
    condition's last value."""
    ok, last = _poll(cond, timeout, interval)
    if not ok:
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")
    return last


def holds_within(cond, timeout=20.0, interval=0.05):
    """The same wait where running out of time is an answer, not a failure: True or False."""
    return _poll(cond, timeout, interval)[0]
