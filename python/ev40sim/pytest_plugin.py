"""pytest plugin for firmware tests on the ev40sim board emulator.

Load it with ``pytest -p ev40sim.pytest_plugin`` (or ``pytest_plugins =
["ev40sim.pytest_plugin"]`` in a conftest); an installed ev40sim registers
it by itself.

Options:
    --ev40-image PATH      firmware image every board starts from (ini: ev40_image)
    --ev40-eeprom PATH     EEPROM contents each board starts with (512 bytes;
                           copied, the file itself is never changed); default erased
    --ev40-boot rom|ram    how the boards start (default rom)
    --ev40-artifacts DIR   where the artefacts of failing tests go (default: the
                           test's own temporary folder)

Fixtures:
    board         a fresh board per test, powered on from the image, with its
                  EEPROM in a file of the test's temporary folder
    make_board    factory: make_board(eeprom=None|bytes|path, boot=..., ...)
                  for tests that need several boards or other settings
    ev40_image    the image path

Marker: ``@pytest.mark.ev40(eeprom=b"...", boot="ram", strict=True, ...)``
gives the ``board`` fixture other settings for one test.

On a failing test every board the test made leaves its screen (PNG), its
UART0 log (UART1's too when it sent anything) and its EEPROM in the test's artefact folder, and the report gets
a section that names them and shows the end of the UART log. Nothing is
shared between tests or workers, so the plugin works under pytest-xdist
(``-n auto``, or remote workers).
"""

from __future__ import annotations

import os
import re
import shutil
from pathlib import Path

import pytest

import ev40sim



def pytest_addoption(parser):
    group = parser.getgroup("ev40sim", "ev40sim board emulator")
    group.addoption("--ev40-image", default=None, help="firmware image the boards start from (.bin or ELF)")
    group.addoption("--ev40-eeprom", default=None,
                    help="EEPROM file (512 bytes) each board starts with; copied per test, never changed")
    group.addoption("--ev40-boot", default=None, choices=("rom", "ram"), help="start from reset (rom) or at main (ram)")
    group.addoption("--ev40-artifacts", default=None,
                    help="folder for the screen, UART logs and EEPROM of failing tests (default: the test's tmp_path)")
    parser.addini("ev40_image", "firmware image the boards start from", default=None)
    parser.addini("ev40_eeprom", "EEPROM file each board starts with", default=None)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "ev40(**settings): settings of the board fixture (eeprom, boot, idle_skip, strict)")


def _option(config, name):
    value = config.getoption("--ev40-" + name)
    if value is None:
        ini = config.getini("ev40_" + name) if name in ("image", "eeprom") else None
        if ini:
            value = str(Path(config.rootpath, ini)) if not os.path.isabs(ini) else ini
    return value


@pytest.fixture(scope="session")
def ev40_image(pytestconfig):
    image = _option(pytestconfig, "image") or os.environ.get("EV40_IMAGE")
    if not image:
        raise pytest.UsageError("no firmware image: give --ev40-image PATH (or ev40_image in the ini file)")
    return os.path.abspath(image)


def _safe_name(nodeid: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[:150]


class _Made:
    """What make_board made in one test, for the artefacts."""

    def __init__(self):
        self.boards = []


@pytest.fixture
def make_board(request, ev40_image, tmp_path):
    """Makes boards for this test: make_board(eeprom=None, boot=None, image=None, **kw).

    eeprom: None starts from --ev40-eeprom or erased; bytes (512) or a path
    start from those contents. Each board's EEPROM file is its own, in the
    test's temporary folder (``board.eeprom_path``).
    """
    made = _Made()
    request.node._ev40_made = made
    config = request.config
    default_eeprom = _option(config, "eeprom")
    default_boot = config.getoption("--ev40-boot") or "rom"

    def make(eeprom=None, boot=None, image=None, **kwargs):
        n = len(made.boards)
        path = tmp_path / (f"eeprom{n}.bin" if n else "eeprom.bin")
        source = eeprom if eeprom is not None else default_eeprom
        if isinstance(source, (bytes, bytearray, memoryview)):
            path.write_bytes(bytes(source))
        elif source is not None:
            shutil.copyfile(os.fspath(source), path)
        b = ev40sim.Board(image or ev40_image, eeprom=path, boot=boot or default_boot, **kwargs)
        b.eeprom_path = path
        made.boards.append(b)
        return b

    yield make
    made.boards.clear()


@pytest.fixture
def board(request, make_board):
    """A fresh board powered on from the image (see the ev40 marker)."""
    marker = request.node.get_closest_marker("ev40")
    settings = dict(marker.kwargs) if marker else {}
    return make_board(**settings)


def _write_artifacts(item, boards):
    base = item.config.getoption("--ev40-artifacts")
    if base:
        folder = Path(base) / _safe_name(item.nodeid)
    else:
        tmp = item.funcargs.get("tmp_path") if hasattr(item, "funcargs") else None
        folder = Path(tmp) / "ev40-artifacts" if tmp else Path(item.config.rootpath) / "ev40-artifacts" / \
            _safe_name(item.nodeid)
    folder.mkdir(parents=True, exist_ok=True)
    lines = []
    for n, b in enumerate(boards):
        stem = f"board{n}" if len(boards) > 1 else "board"
        try:
            shot = folder / f"{stem}.screen.png"
            b.write_png(shot)
            files = [shot]
            for ch in (0, 1):
                log = b.uart_channel(ch).log
                if ch and not log:
                    continue  # UART1 only when it was used
                p = folder / f"{stem}.uart{ch}.log"
                p.write_bytes(log)
                files.append(p)
            e = folder / f"{stem}.eeprom.bin"
            e.write_bytes(b.eeprom)
            files.append(e)
            lines.append(f"{stem} at {b.time:.6f} s: " + ", ".join(str(f) for f in files))
            tail = b.uart.log[-400:].decode("latin-1")
            if tail:
                lines.append(f"{stem} UART0 (last {len(tail)} bytes):\n{tail}")
        except ev40sim.Error as e:  # a board still running in another thread
            lines.append(f"{stem}: no artefacts ({e})")
    return folder, "\n".join(lines)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    made = getattr(item, "_ev40_made", None)
    if not made or not made.boards or not report.failed or report.when == "teardown":
        return
    folder, text = _write_artifacts(item, made.boards)
    report.sections.append(("ev40sim artefacts", text))
    report.user_properties.append(("ev40sim_artifacts", str(folder)))
