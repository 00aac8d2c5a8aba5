"""Drive the S3CEV40 board emulator from Python.

    import ev40sim
    b = ev40sim.Board("build/firmware/bikecomp.elf", eeprom="ride.eeprom")
    b.uart.expect("Ciclocomputador", timeout=2.0)
    b.press(4, hold=3.6)
    b.screen().png("now.png")

Every time is emulated seconds. The board runs only inside the calls that
say so (run, run_until, run_to, press, button, uart.expect, call), with the
GIL released: boards in several threads run in parallel.
"""

from __future__ import annotations

import os
from typing import Optional, Tuple

from . import _core
from ._core import (  # noqa: F401  (re-exported)
    AddressError,
    BusyError,
    EepromError,
    Error,
    ImageError,
    RunError,
    StateError,
    SymbolError,
    Timeout,
    Uart,
)

__all__ = [
    "Board",
    "Screen",
    "Error",
    "ImageError",
    "EepromError",
    "SymbolError",
    "AddressError",
    "BusyError",
    "RunError",
    "StateError",
    "Timeout",
    "WIDTH",
    "HEIGHT",
    "EEPROM_SIZE",
]

WIDTH, HEIGHT = 320, 240
EEPROM_SIZE = 512

Region = Tuple[int, int, int, int]


class Screen(bytes):
    """The LCD as 320 x 240 grey levels (0 white ... 15 black), row by row."""

    width = WIDTH
    height = HEIGHT

    def __new__(cls, levels: bytes, board: "Board"):
        self = super().__new__(cls, levels)
        self._board = board
        self._time = board.time
        return self

    def pixel(self, x: int, y: int) -> int:
        if not (0 <= x < WIDTH and 0 <= y < HEIGHT):
            raise IndexError(f"pixel ({x}, {y}) is off the {WIDTH} x {HEIGHT} screen")
        return self[y * WIDTH + x]

    def png(self, path) -> str:
        """Writes this frame as the command line's --screenshot writes it."""
        if self._board.time != self._time or self._board.screen_bytes() != bytes(self):
            raise Error("the board has run since this screen was taken: take a new one with board.screen()")
        self._board.write_png(path)
        return os.fspath(path)


class Board(_core.Board):
    """One emulated S3CEV40 board with a firmware image.

    Board(image, *, eeprom=None, boot="rom", idle_skip=True, strict=False)

    image: a raw ROM image (.bin) or an ARM ELF (symbols, calls and the
    screen-text reader need the ELF). eeprom: a file of 512 bytes, created
    erased when missing and written as the EEPROM changes; None keeps an
    erased EEPROM in memory. boot: "rom" starts from reset, "ram" loads the
    ELF into SDRAM and starts at its entry point. strict: an access to an
    unimplemented register stops the run with ev40sim.RunError.
    """

    @property
    def uart1(self) -> Uart:
        return self.uart_channel(1)

    def screen(self) -> Screen:
        return Screen(self.screen_bytes(), self)

    def read8(self, where) -> int:
        return self.read(where, 1)

    def read16(self, where) -> int:
        return self.read(where, 2)

    def read32(self, where) -> int:
        return self.read(where, 4)

    def write8(self, where, value: int) -> None:
        self.write(where, value, 1)

    def write16(self, where, value: int) -> None:
        self.write(where, value, 2)

    def write32(self, where, value: int) -> None:
        self.write(where, value, 4)

    @property
    def leds(self) -> Tuple[bool, bool]:
        return self.led("left"), self.led("right")

    def __repr__(self) -> str:
        return f"<ev40sim.Board {self.image!r} at {self.time:.6f} s>"
