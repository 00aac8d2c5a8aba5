"""The bicycle computer as its tests see it: keys, screen layout, the
settings record, and how to wait for the screen to settle."""

import struct

# The four keys the application uses (keypad codes).
RESET, MODE2, SET, MODE1 = 0x0, 0x1, 0x4, 0x5

# Grey levels of the contrast setting.
LOW, MEDIUM, HIGH = 5, 10, 15

DEVICE_ID = b"QORLIN2016"

BANNER_RE = (rb"\nPrograma compilado el dia: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} a las "
             rb"[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\nAutor: [^\n]*\n[^\n]*\n")


def record(wheel=2000, total_distance=0, total_time=0, contrast=HIGH, units=1, filler=0xFF, spare=None):
    """A 512-byte EEPROM holding a settings record as the firmware lays it out."""
    e = bytearray([filler]) * 512
    e[0:10] = DEVICE_ID
    if spare is not None:
        e[10:12] = spare
    e[12:14] = struct.pack(">H", wheel)
    e[14:18] = struct.pack(">I", total_distance)
    e[18:22] = struct.pack(">I", total_time)
    e[22] = contrast
    e[23] = units
    return bytes(e)


def parse_record(eeprom):
    wheel, dist, time_ = struct.unpack(">HII", eeprom[12:22])
    return dict(id=eeprom[0:10], wheel=wheel, total_distance=dist, total_time=time_, contrast=eeprom[22],
                units=eeprom[23])


def settle(board, ticks=1, steady=False):
    """Runs past the next `ticks` half-second redraws; the screen then stands
    still. steady: on past an odd tick too, when the edited setup field
    blinks out."""
    for _ in range(ticks):
        assert board.run_to("tick", timeout=1.0), "no tick within a second"
    board.run(0.1)
    if steady and board.read8("tick_count") & 1:
        return settle(board)
    return board.screen()


def tap(board, key, times=1):
    """Short presses, each over well before the next."""
    for _ in range(times):
        board.press(key, hold=0.06, after=0.16)


# What the screen shows, by the layout of the screens.
def setup_title(board):
    return board.text(25, 30, 8, size=2)


def setup_value(board, n=6, x=25):
    return board.text(x, 90, n, size=2)


def top_label(board):
    return board.text(25, 12, 18).rstrip()


def bottom_label(board):
    return board.text(25, 72, 18).rstrip()


def shown_number(board, x, y):
    """A speed or distance in the printers' layout at (x, y): (value, unit).
    The first cell of the upper area carries the trend arrow, so it is read
    from the second cell: values there are below 1000."""
    integer = board.text(x + 16, y, 3, size=2).strip()
    point = board.text(x + 64, y + 12, 1)
    decimals = board.text(x + 72, y + 12, 2)
    unit = board.text(x + 88, y + 12, 4).rstrip()
    assert point == ".", f"no decimal point at ({x + 64}, {y + 12})"
    return float(f"{integer}.{decimals}"), unit
