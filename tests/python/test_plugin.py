"""The pytest plugin as a team meets it: a failing board test leaves its
artefacts, and a suite runs the same on several xdist workers."""

import os
import subprocess
from pathlib import Path

import pytest

import ev40sim

SUITE = '''
import pytest

def test_fails_after_the_banner(board):
    board.uart.expect("Ciclocomputador", timeout=2.0)
    board.run(1.5)
    assert board.text(25, 30, 8, size=2) == "Nothing!"

@pytest.mark.parametrize("n", range(4))
def test_passes(board, n):
    board.uart.expect("S3CEV40", timeout=2.0)
    assert board.eeprom == bytes([0x5A]) * 512   # from --ev40-eeprom, copied
    board.eeprom_write(0, b"changed")            # the test's own copy only
'''


@pytest.fixture(autouse=True)
def importable(monkeypatch):
    """The inner pytest imports the same ev40sim as this one."""
    here = str(Path(ev40sim.__file__).resolve().parent.parent)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))


@pytest.fixture
def suite(pytester, ev40_image, tmp_path):
    pytester.makepyfile(test_board=SUITE)
    eeprom = tmp_path / "start.eeprom"
    eeprom.write_bytes(bytes([0x5A]) * 512)
    return eeprom


@pytest.mark.parametrize("workers", [None, "2"])
def test_a_failing_test_leaves_screen_uart_and_eeprom(pytester, suite, ev40_image, tmp_path, workers):
    artifacts = tmp_path / "artifacts"
    args = ["-p", "ev40sim.pytest_plugin", "--ev40-image", ev40_image, "--ev40-eeprom", str(suite),
            "--ev40-artifacts", str(artifacts)]
    if workers:
        args += ["-n", workers]
    result = pytester.runpytest_subprocess(*args)
    result.assert_outcomes(passed=4, failed=1)
    result.stdout.fnmatch_lines(["*ev40sim artefacts*", "*board at 1.5*board.screen.png*"])
    assert suite.read_bytes() == bytes([0x5A]) * 512  # the given EEPROM is never changed
    (folder,) = artifacts.iterdir()  # only the failing test leaves anything
    assert "test_fails_after_the_banner" in folder.name
    names = sorted(p.name for p in folder.iterdir())
    assert names == ["board.eeprom.bin", "board.screen.png", "board.uart0.log"]
    assert (folder / "board.screen.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert b"Ciclocomputador para la placa S3CEV40" in (folder / "board.uart0.log").read_bytes()
    assert (folder / "board.eeprom.bin").read_bytes() == bytes([0x5A]) * 512


def test_without_an_image_the_board_fixture_says_what_is_missing(pytester):
    pytester.makepyfile(test_x="def test_x(board):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "ev40sim.pytest_plugin")
    assert result.ret != 0
    assert "no firmware image: give --ev40-image PATH" in result.stdout.str() + result.stderr.str()


def test_cmake_install_gives_a_package_that_registers_the_plugin(pytester, ev40_image, tmp_path):
    build = Path(ev40sim.__file__).resolve().parents[2]
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("ev40sim is not imported from a build tree")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True, capture_output=True)
    (site,) = prefix.glob("lib/python3*/*-packages")
    assert (site / "ev40sim" / "pytest_plugin.py").exists()
    pytester.makepyfile(test_y='def test_y(board):\n    board.uart.expect("S3CEV40", timeout=2.0)\n')
    os.environ["PYTHONPATH"] = str(site)  # this package only (the fixture's monkeypatch restores it)
    result = pytester.runpytest_subprocess("--ev40-image", ev40_image)  # no -p: the entry point loads it
    result.assert_outcomes(passed=1)
