"""Signals held over the steps that must not be cut: a commit and the
removal of its snapshots, a rebuild and the snapshots that follow it, a
snapshot renamed into place, a snapshot view's look at the snapshots and
its private copy.

    @_uncut
    def close(self) -> None: ...    # a Ctrl-C meanwhile is raised as it returns

Python runs its signal handlers in the main thread alone, between two
steps of Python code there: a step taken in another thread is never cut by
one, and holding is for the main thread only (elsewhere it does nothing).
There, each Python-level handler is replaced by _hold for the step, which
notes the signal; once the step is over the handlers are put back and each
signal noted is raised again, so that its own handler runs (a
KeyboardInterrupt reaches the caller right after the step).  A signal that
lands while the handlers are being replaced or put back finds _hold
passing it on at once to the handler it stands for.
"""

import functools
import signal
import threading
from collections.abc import Callable
from types import FrameType
from typing import Any, Final, ParamSpec, TypeVar

_P = ParamSpec("_P")
_R = TypeVar("_R")

# Read and written by the main thread alone (see above).  _depth counts the
# holds in progress (a held step may call another); _standing_for has the
# handler that _hold stands for, by signal number, while it is installed.
_depth = 0
_noted: list[int] = []
_standing_for: dict[int, Callable[[int, FrameType | None], Any]] = {}
# The signals of this system, which do not change while the process runs:
# read once, as signal.valid_signals() costs more than the rest of a hold.
_NUMBERS: Final[tuple[int, ...]] = tuple(signal.valid_signals())


def _hold(number: int, frame: FrameType | None) -> None:
    if _depth:
        if number not in _noted:
            _noted.append(number)
        return
    handler = _standing_for.get(number)
    if handler is not None:
        handler(number, frame)


def _hold_signals() -> bool:
    """Installs _hold; whether this thread holds signals (the main thread of
    the main interpreter alone can), and must then call _release_signals()."""
    global _depth
    if threading.current_thread() is not threading.main_thread():
        return False
    if _depth:
        _depth += 1
        return True
    for number in _NUMBERS:
        handler = signal.getsignal(number)
        if not callable(handler) or handler is _hold:
            continue
        # Before the handler changes: a signal right after finds it.
        _standing_for[number] = handler
        try:
            signal.signal(number, _hold)
        except (ValueError, TypeError):
            # A subinterpreter's main thread, whose handlers are not its own,
            # or an interpreter that is shutting down: where some _hold is
            # installed already, it passes signals on.
            del _standing_for[number]
            return False
        except OSError:
            del _standing_for[number]
    _depth = 1
    return True


def _release_signals() -> None:
    """Puts the handlers back and raises again each signal that came meanwhile."""
    global _depth
    _depth -= 1
    if _depth:
        return
    noted = _noted[:]
    _noted.clear()
    for number, handler in list(_standing_for.items()):
        # Where the step installed a handler of its own, that one stays.
        # signal() first runs the handlers of signals still pending, which
        # _hold now passes on: one that raises leaves the rest to pass on too.
        if signal.getsignal(number) is _hold:
            signal.signal(number, handler)
        del _standing_for[number]
    for number in noted:
        signal.raise_signal(number)


def _uncut(step: Callable[_P, _R]) -> Callable[_P, _R]:
    """step, run with signals held (see above)."""

    @functools.wraps(step)
    def held(*args: _P.args, **kwargs: _P.kwargs) -> _R:
        holding = _hold_signals()
        try:
            return step(*args, **kwargs)
        finally:
            if holding:
                _release_signals()

    return held
