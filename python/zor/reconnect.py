"""When a client tries its connection again after it broke.

A client that follows a host across a restart, an upgrade or a move tries again and
again, but not in step with every other client of that host: the waits between attempts
double from first_delay up to max_delay, and each is cut by a random share of up to
jitter, so that many clients that lost the same host come back spread out. The same
policy as the C++ client's (zor/reconnect.h).
"""

from __future__ import annotations

import random
from dataclasses import dataclass


@dataclass(frozen=True)
class Reconnect:
    """Reconnecting settings for zor.Client and zor.AsyncClient (seconds).

    raw_ids_across: a call by ids (call_ids) made while the connection was down is refused
    after the reconnect, since the host may have placed its interfaces in other slots,
    unless this is set: the caller vouches for ids that never move.
    """

    first_delay: float = 0.1
    max_delay: float = 10.0
    jitter: float = 0.5
    attempt_timeout: float = 3.0
    raw_ids_across: bool = False

    def __post_init__(self):
        if not (self.first_delay > 0 and self.max_delay > 0 and self.attempt_timeout > 0):
            raise ValueError("the delays and the attempt's time limit must be above 0")
        if not 0.0 <= self.jitter <= 1.0:
            raise ValueError("jitter is a share from 0 to 1")


class Backoff:
    """The waits between attempts of one outage."""

    def __init__(self, settings: Reconnect, rng: random.Random | None = None):
        self._s = settings
        self._failures = 0
        self._rng = rng or random.Random()

    def next_delay(self) -> float:
        """The wait after one more failed attempt: doubling, capped, jittered."""
        full = min(max(self._s.max_delay, self._s.first_delay),
                   self._s.first_delay * 2 ** min(self._failures, 30))
        self._failures += 1
        return full * (1.0 - self._rng.uniform(0.0, self._s.jitter))

    def reset(self) -> None:
        self._failures = 0


def moved_ids_error(ifid: int, method: int, address) -> str:
    return ("not sent: the call to interface %d, method %d was made while the connection to "
            "%s was down, and the host may serve other interfaces at those ids now (call by "
            "name, or Reconnect(raw_ids_across=True))" % (ifid, method, address))
