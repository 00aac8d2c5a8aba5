"""The setup editor as a rider walks through it."""

import re

from bikecomp import LOW, MEDIUM, MODE1, MODE2, RESET, SET, bottom_label, parse_record, settle, setup_title, \
    setup_value, tap, top_label

# The pages in order: title, and what the value area shows on a fresh start.
PAGES = [
    (" Units  ", 25, "  Km/H"),
    ("Wheel L.", 45, "2000mm"),
    ("Contrast", 25, " High "),
    (" Clock  ", 25, None),  # the time of day
]


def test_setup_walk_then_normal_mode(board):
    board.run(1.2)
    for title, x, value in PAGES:
        settle(board)
        assert setup_title(board) == title
        if value is None:
            assert re.fullmatch(r"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]", setup_value(board, 8)), setup_value(board, 8)
        else:
            assert setup_value(board, len(value), x) == value
        tap(board, MODE1)
    settle(board)
    assert top_label(board) == "Speed"
    assert bottom_label(board) == "Trip Distance"


def test_settings_made_in_setup_are_saved_and_survive_a_power_cycle(board):
    board.run(1.2)
    tap(board, SET)     # edit the units
    tap(board, MODE2)   # miles
    settle(board, steady=True)
    assert setup_value(board) == "  MPH "
    tap(board, SET)
    tap(board, MODE1)   # wheel page
    tap(board, SET)
    tap(board, MODE1)   # the hundreds
    tap(board, MODE2)   # 2100
    tap(board, SET)
    settle(board)
    assert setup_value(board, 6, 45) == "2100mm"
    tap(board, MODE1)   # contrast page
    tap(board, SET)
    tap(board, RESET)   # high -> medium
    tap(board, SET)
    tap(board, MODE1)   # clock page
    tap(board, MODE1)   # normal mode
    settle(board)
    assert top_label(board) == "Speed"

    board.run(31)       # the first save comes within 30 s of normal mode
    saved = parse_record(board.eeprom)
    assert saved["id"] == b"QORLIN2016"
    assert (saved["wheel"], saved["contrast"], saved["units"]) == (2100, MEDIUM, 0)
    assert board.eeprom_path.read_bytes() == board.eeprom

    board.power_cycle()
    board.run(1.2)
    screen = settle(board)
    assert top_label(board) == "Speed"
    assert board.text(113, 42, 3) == "MPH"
    assert set(screen) == {0, MEDIUM}


def test_contrast_steps_change_the_ink_of_the_whole_screen(board):
    board.run(1.2)
    tap(board, MODE1, 2)  # contrast page
    tap(board, SET)
    for level, name in [(LOW, " Low  "), (MEDIUM, "Medium")]:
        tap(board, MODE2)
        screen = settle(board, steady=True)
        assert setup_value(board) == name
        assert set(screen) == {0, level}
