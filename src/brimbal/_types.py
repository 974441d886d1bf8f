"""The types that the package's modules share."""

import os
from collections.abc import Buffer, Iterable
from typing import Any, Protocol, TypeAlias

# What the database takes as a key or a value; what it gives back is bytes.
_Item: TypeAlias = str | Buffer
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class _ItemSource(Protocol):
    """What update() reads as a mapping: keys() and lookup by those keys."""

    def keys(self) -> Iterable[_Item]: ...
    def __getitem__(self, key: Any, /) -> _Item: ...

