"""Power-up: the banner, the first start in setup, a dead EEPROM."""

import re

import pytest

from bikecomp import BANNER_RE, HIGH, MEDIUM, MODE1, bottom_label, parse_record, record, settle, setup_title, \
    setup_value, tap, top_label


def test_banner_is_the_first_output(board):
    seen = board.uart.expect("Ciclocomputador", timeout=2.0)
    line = board.uart.expect("\n", timeout=0.1)
    banner = seen + line
    assert re.fullmatch(BANNER_RE, banner), banner
    # Nothing else is ever sent in normal operation.
    board.run(3.0)
    assert board.uart.read() == b""


@pytest.mark.parametrize("how", ["power_cycle", "reset"])
def test_banner_again_after(board, how):
    board.uart.expect("Ciclocomputador", timeout=2.0)
    board.run(1.0)
    getattr(board, how)()
    board.uart.read()
    assert re.fullmatch(BANNER_RE, board.uart.expect("S3CEV40\n", timeout=2.0))


def test_first_start_with_an_erased_eeprom_is_in_setup(board):
    assert board.eeprom == b"\xff" * 512
    board.run(1.2)
    settle(board)
    assert setup_title(board) == " Units  "
    assert setup_value(board) == "  Km/H"
    # Setup saves nothing however long it lasts.
    board.run(40)
    assert board.eeprom == b"\xff" * 512
    assert board.eeprom_path.read_bytes() == b"\xff" * 512


@pytest.mark.ev40(eeprom=record(wheel=2100, total_distance=5_000_000, total_time=3600, contrast=MEDIUM))
def test_a_valid_record_starts_in_normal_mode(board):
    board.run(1.2)
    screen = settle(board)
    assert top_label(board) == "Speed"
    assert bottom_label(board) == "Trip Distance"
    assert set(screen) == {0, MEDIUM}  # everything in the record's contrast


def test_a_dead_eeprom_at_start_up_gives_setup_mode_and_recovers(make_board):
    saved = record(wheel=2100, total_distance=5_000_000, total_time=3600, contrast=MEDIUM)
    board = make_board(eeprom=saved)
    # The EEPROM answers nothing during start-up: no record is found.
    board.fault("eeprom", "absent", seconds=1.0)
    board.run(1.2)
    screen = settle(board)
    assert setup_title(board) == " Units  "
    assert set(screen) == {0, HIGH}  # defaults, not the record's contrast
    assert board.eeprom == saved  # a failed read changes nothing

    # Once the part answers again, the next power-up finds the record.
    board.power_cycle()
    board.run(1.2)
    screen = settle(board)
    assert top_label(board) == "Speed"
    assert set(screen) == {0, MEDIUM}


def test_a_dead_eeprom_in_setup_then_the_first_save_writes_the_defaults(board):
    board.fault("eeprom", "absent", seconds=1.0)
    board.run(1.2)
    for _ in range(4):  # units, wheel, contrast, clock, then normal mode
        tap(board, MODE1)
    settle(board)
    assert top_label(board) == "Speed"
    board.run(31)
    saved = parse_record(board.eeprom)
    assert saved["id"] == b"QORLIN2016"
    assert (saved["wheel"], saved["contrast"], saved["units"]) == (2000, HIGH, 1)
