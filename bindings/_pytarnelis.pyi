"""Tarnelis module"""

from collections.abc import Buffer

import numpy
from numpy.typing import NDArray

def write(filename: str, mask: Buffer) -> None:
    """Write mask to file"""

def encode(mask: Buffer) -> bytes:
    """Encodes mask into bytes object"""

def read(filename: str) -> NDArray[numpy.uint8]:
    """Read mask from file"""

def decode(buffer: Buffer) -> NDArray[numpy.uint8]:
    """Decodes mask from buffer"""

def info(filename: str) -> dict:
    """Read mask header from file"""

def info_buffer(buffer: Buffer) -> dict:
    """Read mask header from buffer"""

# pybind11 makes its classes with a metaclass of its own, derived from type;
# naming type here tells stubtest that the stub leaves it out on purpose.
class Header(metaclass=type):
    @property
    def symbol_bit_width(self) -> int: ...
    @property
    def count_bit_width(self) -> int: ...
    @property
    def unique_symbols_count(self) -> int: ...
    @property
    def line_count_bit_width(self) -> int: ...
    @property
    def mask_height(self) -> int: ...
    @property
    def mask_width(self) -> int: ...
