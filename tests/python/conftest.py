"""Fixtures of the example suite (the board fixture comes from the plugin)."""

import os
import shutil
from pathlib import Path

import pytest

pytest_plugins = ["ev40sim.pytest_plugin", "pytester"]


def pytest_addoption(parser):
    parser.addoption("--ev40sim", default=None, help="the ev40sim program (for tests that compare with it)")


@pytest.fixture(scope="session")
def ev40sim_program(pytestconfig, ev40_image):
    prog = pytestconfig.getoption("--ev40sim") or os.environ.get("EV40SIM")
    if not prog:
        guess = Path(ev40_image).resolve().parent.parent / "emulator" / "ev40sim"
        prog = str(guess) if guess.exists() else shutil.which("ev40sim")
    if not prog or not os.access(prog, os.X_OK):
        raise pytest.UsageError("ev40sim program not found: give --ev40sim PATH")
    return prog


@pytest.fixture(scope="session")
def echo_image(ev40_image):
    """The small test firmware that echoes both UARTs (built with the tests)."""
    image = os.environ.get("EV40_ECHO_ELF") or str(
        Path(ev40_image).resolve().parent.parent / "tests" / "echo_fw" / "echo.elf")
    if not os.path.exists(image):
        raise pytest.UsageError(f"echo test firmware not found at {image} (set EV40_ECHO_ELF)")
    return image
