"""Riding: the speed chosen with the push buttons, the record after 31 s."""

import math

import pytest

from bikecomp import MODE1, MODE2, bottom_label, parse_record, record, settle, shown_number, top_label


def pulses_per_window(index):
    """Wheel pulses the emulator gives in one 3-second window at a speed
    index: one pulse every 7.2 / index seconds."""
    per_window = 3.0 * index / 7.2
    return {math.floor(per_window), math.ceil(per_window)}


def speeds_shown(index, wheel_mm=2000):
    """km/h shown for a window of n pulses: n * wheel * 3600 / 3000 m/h,
    drawn with two decimals, the third dropped."""
    return {(n * wheel_mm * 3600 // 3000) // 10 / 100 for n in pulses_per_window(index)}


@pytest.mark.ev40(eeprom=record())
@pytest.mark.parametrize("button, taps, index", [
    (None, 0, 10),      # the start-up speed
    ("right", 10, 20),
    ("left", 6, 4),
    ("right", 25, 35),
])
def test_speed_chosen_with_the_buttons(board, button, taps, index):
    board.run(1.2)
    for _ in range(taps):  # short presses: one step each
        board.button(button, hold=0.1, after=0.25)
    board.run(6.5)  # two whole windows at the new speed
    seen = set()
    for _ in range(4):
        settle(board, ticks=6)  # the next 3-second window
        assert top_label(board) == "Speed"
        value, unit = shown_number(board, 25, 30)
        assert unit == "Km/h"
        seen.add(value)
    assert seen <= speeds_shown(index), (seen, speeds_shown(index))


@pytest.mark.ev40(eeprom=record())
def test_holding_a_button_repeats_the_step(board):
    board.run(1.2)
    board.button("right", hold=2.0)  # about 11 steps: index 21 (+-1)
    board.run(6.5)
    allowed = speeds_shown(20) | speeds_shown(21) | speeds_shown(22)
    for _ in range(3):
        settle(board, ticks=6)
        assert shown_number(board, 25, 30)[0] in allowed


def test_the_record_is_in_the_eeprom_after_31_seconds(make_board):
    before = record(total_distance=1_500_000, total_time=7200, spare=b"\x12\x34")
    board = make_board(eeprom=before)
    board.run(29.0)
    assert board.eeprom == before  # nothing written before the 30-second save
    board.run(2.0)
    after = board.eeprom
    saved = parse_record(after)
    assert saved["id"] == b"QORLIN2016"
    assert (saved["wheel"], saved["contrast"], saved["units"]) == (2000, 15, 1)
    assert saved["total_time"] == 7200 + 30  # one second every other tick, 60 ticks
    trip = saved["total_distance"] - 1_500_000
    assert trip % 2000 == 0 and 40 <= trip // 2000 <= 43  # a pulse every 0.72 s at 10 km/h
    assert after[10:12] == b"\x12\x34"
    # The checked copy of the values (32..46) and its commit byte (48); the rest untouched.
    assert after[32:44] == after[12:24] and after[48] == after[44]
    assert after[24:32] == before[24:32] and after[47:48] == before[47:48] and after[49:] == before[49:]
    assert board.eeprom_path.read_bytes() == after

    # The trip distance on the screen is the one saved.
    settle(board)
    assert bottom_label(board) == "Trip Distance"
    value, unit = shown_number(board, 25, 90)
    assert unit == "Km"
    assert value == (trip // 1000) // 10 / 100


@pytest.mark.ev40(eeprom=record(total_distance=1_500_000, total_time=7200))
def test_totals_survive_a_power_cycle(board):
    board.run(31)
    saved = parse_record(board.eeprom)
    board.power_cycle()
    board.run(1.2)
    settle(board)
    for _ in range(2):  # upper area: speed -> total time -> total distance
        board.press(MODE2, hold=0.1, after=0.2)
    settle(board)
    assert top_label(board) == "Total Distance"
    value, unit = shown_number(board, 25, 30)
    # The saved total plus the few metres of the new trip so far.
    assert unit == "Km"
    assert abs(value - saved["total_distance"] // 1000 / 1000) < 0.02
    board.press(MODE1, hold=0.1, after=0.2)
    settle(board)
    assert bottom_label(board) == "Trip Time"
