"""The ev40sim module itself: errors, the same results as the command
line, boards in threads, memory and calls."""

import subprocess
import sys
import threading

import pytest

import ev40sim
from bikecomp import MODE1, record, settle


# --- errors ---------------------------------------------------------------

def test_a_missing_image(tmp_path):
    with pytest.raises(ev40sim.ImageError, match="cannot open image .*nothing.elf"):
        ev40sim.Board(tmp_path / "nothing.elf")


def test_a_text_file_as_image(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("not a firmware image\n" * 10)
    with pytest.raises(ev40sim.ImageError, match="is not a firmware image"):
        ev40sim.Board(notes)


@pytest.mark.parametrize("size", [0, 511, 513, 1024])
def test_an_eeprom_file_of_the_wrong_size(ev40_image, tmp_path, size):
    e = tmp_path / "bad.eeprom"
    e.write_bytes(b"\0" * size)
    with pytest.raises(ev40sim.EepromError, match=f"{size} bytes"):
        ev40sim.Board(ev40_image, eeprom=e)
    assert e.read_bytes() == b"\0" * size  # refused, not changed


def test_uart_expect_times_out_with_what_it_saw(board):
    with pytest.raises(ev40sim.Timeout) as info:
        board.uart.expect("Bienvenido", timeout=1.5)
    message = str(info.value)
    assert '"Bienvenido" not seen within 1.5 s' in message
    assert "Ciclocomputador para la placa S3CEV40" in message  # the banner, seen meanwhile
    assert info.value.seen.startswith(b"\nPrograma compilado el dia: ")
    assert board.time == pytest.approx(1.5, abs=1e-3)
    # Nothing was consumed: the banner is still there to read.
    assert board.uart.read() == info.value.seen


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda b: b.symbol("no_such_symbol"), ev40sim.SymbolError, id="unknown symbol"),
    pytest.param(lambda b: b.read32(0x30000000), ev40sim.AddressError, id="no memory there"),
    pytest.param(lambda b: b.read32(0x01D0002C), ev40sim.AddressError, id="no register there"),
    pytest.param(lambda b: b.read32(0x0C000002), ev40sim.AddressError, id="unaligned word"),
    pytest.param(lambda b: b.write8(0x0C000000, 256), ev40sim.Error, id="value too wide"),
    pytest.param(lambda b: b.press(16), ValueError, id="key 16"),
    pytest.param(lambda b: b.press("G"), ValueError, id="key G"),
    pytest.param(lambda b: b.button("middle"), ValueError, id="no such button"),
    pytest.param(lambda b: b.run(-1), ValueError, id="negative time"),
    pytest.param(lambda b: b.eeprom_write(500, b"x" * 13), ev40sim.Error, id="past the EEPROM's end"),
    pytest.param(lambda b: b.fault("eeprom", "melted"), ev40sim.Error, id="unknown fault"),
    pytest.param(lambda b: b.call("lcd_clear", 1, 2, 3, 4, 5), ValueError, id="five arguments"),
    pytest.param(lambda b: b.call("main", timeout=0.5), ev40sim.Timeout, id="a call that never returns"),
])
def test_bad_requests_raise(board, call, error):
    with pytest.raises(error):
        call(board)


def test_a_raw_rom_image_runs_but_has_no_symbols(ev40_image, tmp_path):
    # The ELF's ROM image as the build writes it beside the ELF.
    b = ev40sim.Board(ev40_image.replace(".elf", ".bin"))
    b.uart.expect("Ciclocomputador", timeout=2.0)
    with pytest.raises(ev40sim.SymbolError, match="raw ROM image"):
        b.symbol("main")


def test_strict_mode_stops_on_an_access_to_nothing(ev40_image):
    b = ev40sim.Board(ev40_image, strict=True)
    b.run(0.5)
    # A routine in free SDRAM that reads bank 2, where the board has nothing.
    code = 0x0C700000
    for i, word in enumerate([0xE59F0004,    # ldr r0, [pc, #4]
                              0xE5901000,    # ldr r1, [r0]
                              0xE12FFF1E,    # bx lr
                              0x04000000]):  # bank 2
        b.write32(code + 4 * i, word)
    with pytest.raises(ev40sim.RunError, match="strict mode: .*0x04000000"):
        b.call(code)


def test_an_unusable_reference_png(board, tmp_path):
    text = tmp_path / "ref.png"
    text.write_text("not a picture")
    for ref in (tmp_path / "missing.png", text):
        with pytest.raises(ev40sim.ImageError):
            board.screen_matches(ref)


# --- UART both ways, screen against references ---------------------------------

def test_uart_input_and_both_channels(echo_image):
    b = ev40sim.Board(echo_image)
    for port in (b.uart, b.uart1):
        assert port.expect("echo ready\n", timeout=0.5).endswith(b"echo ready\n")
    b.uart.write(b"hello\n")
    b.uart1.write("to one\r\n")
    assert b.uart.expect("hello\n", timeout=0.1) == b"hello\n"
    assert b.uart1.expect("to one\r\n", timeout=0.1) == b"to one\r\n"
    assert b.uart.read() == b"" and b.uart1.read() == b""
    assert b.uart1.log.count(b"echo ready") == 1


def test_screen_against_references_whole_and_by_region(board, tmp_path):
    board.run(1.2)
    settle(board)
    units = tmp_path / "units.png"
    board.screen().png(units)
    assert board.screen_matches(units)
    board.press(MODE1, hold=0.1, after=0.2)  # the wheel page
    settle(board)
    title = (25, 30, 128, 32)
    frame_top = (15, 5, 166, 4)
    assert not board.screen_matches(units)
    assert not board.screen_matches(units, region=title)
    assert board.screen_matches(units, region=frame_top)  # the frame is drawn the same
    d = board.diff(units, region=title)
    assert d["differing"] > 0 and d["path"] == str(tmp_path / "units.diff.png")
    x, y = d["first"]
    assert 25 <= x < 153 and 30 <= y < 62
    assert (tmp_path / "units.diff.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert board.diff(units, region=frame_top)["differing"] == 0


# --- the same as the command line ---------------------------------------------

SCRIPT = """\
at 1.5 key 4 for 0.1
at 2.5 key 1 for 0.1
at 3.5 button right for 0.1
at 5 key 4 for 0.1
at 6 key 5 for 0.1
at 6.5 key 5 for 0.1
at 7 key 5 for 0.1
at 7.5 key 5 for 0.1
at 9 button right for 1.5
at 32 stop
"""


def drive_like_the_script(b):
    """The script's inputs through the API, at the same emulated times."""
    for line in SCRIPT.splitlines():
        words = line.split()
        at = float(words[1])
        b.run_until(at)
        if words[2] == "stop":
            return
        hold = float(words[5])
        if words[2] == "key":
            b.key_down(int(words[3], 16))
            b.run_until(at + hold)
            b.key_up(int(words[3], 16))
        else:
            b.button_down(words[3])
            b.run_until(at + hold)
            b.button_up(words[3])


def test_the_api_and_the_command_line_give_the_same_bytes(ev40_image, ev40sim_program, tmp_path):
    # From an erased EEPROM: the setup walk (miles), normal mode, the first
    # save at 30 s of normal mode, riding faster.
    script = tmp_path / "session.txt"
    script.write_text(SCRIPT)
    cli = tmp_path / "cli"
    cli.mkdir()
    subprocess.run([ev40sim_program, ev40_image, "--headless", "--script", script, "--eeprom", cli / "eeprom.bin",
                    "--uart", cli / "uart.txt", "--screenshot", cli / "screen.png"], check=True, timeout=600)

    api = tmp_path / "api"
    api.mkdir()
    b = ev40sim.Board(ev40_image, eeprom=api / "eeprom.bin")
    drive_like_the_script(b)
    b.screen().png(api / "screen.png")

    assert b.uart.log == (cli / "uart.txt").read_bytes()
    assert (api / "eeprom.bin").read_bytes() == (cli / "eeprom.bin").read_bytes()
    assert (api / "screen.png").read_bytes() == (cli / "screen.png").read_bytes()
    # And the session did what it says: a record was saved in miles.
    assert b.eeprom[0:10] == b"QORLIN2016" and b.eeprom[23] == 0


# --- threads --------------------------------------------------------------------

def ride(image, eeprom, seconds):
    b = ev40sim.Board(image, eeprom=eeprom)
    b.run(1.2)
    b.button("right", hold=1.5)
    b.run(seconds)
    return b.uart.log, b.eeprom, bytes(b.screen()), b.cycles


def test_two_boards_in_two_threads_give_the_same_results_as_one_after_the_other(ev40_image, tmp_path):
    runs = {"a": (record(), 12.0), "b": (record(units=0, contrast=10), 9.0)}
    alone = {}
    for name, (rec, secs) in runs.items():
        (tmp_path / f"{name}-alone.bin").write_bytes(rec)
        alone[name] = ride(ev40_image, tmp_path / f"{name}-alone.bin", secs)

    together, errors = {}, []

    def worker(name, rec, secs):
        try:
            (tmp_path / f"{name}-thread.bin").write_bytes(rec)
            together[name] = ride(ev40_image, tmp_path / f"{name}-thread.bin", secs)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n, *v)) for n, v in runs.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert together == alone
    assert alone["a"] != alone["b"]


def test_a_board_refuses_a_second_thread_while_it_runs(board):
    started = threading.Event()
    seen = []

    def run_long():
        started.set()
        while True:
            try:
                board.run(20.0)
                return
            except ev40sim.BusyError:  # the main thread was looking just then
                continue

    t = threading.Thread(target=run_long)
    t.start()
    started.wait()
    # The other thread may not have entered run() yet: try until it has.
    while t.is_alive():
        try:
            board.led("left")
        except ev40sim.BusyError as e:
            seen.append(str(e))
            break
    t.join()
    assert seen and "in use by another thread" in seen[0]
    assert board.time >= 20.0


# --- memory, calls, outputs ----------------------------------------------------

@pytest.mark.ev40(eeprom=record())
def test_variables_by_symbol_and_calls_by_name(board):
    board.run(1.2)
    # The foreground counts wheel pulses between two 3-second steps.
    counts = set()
    for _ in range(10):
        board.run(0.3)
        counts.add(board.read8("wheelTick_count"))
    assert max(counts) >= 3
    settle(board)
    assert any(board.screen())
    board.call("lcd_clear")
    board.run(0.05)  # the next frame the panel scans
    assert not any(board.screen())
    board.write16("wheelSize", 1000)
    assert board.read16("wheelSize") == 1000
    assert board.call("toMiles", 1000) == 621  # the firmware's own conversion


@pytest.mark.ev40(eeprom=record())
def test_device_registers_read_without_side_effects(board):
    board.run(1.2)
    intmsk = board.read32(0x01E0000C)
    # Running: the wheel pulses (timer 4) and the push buttons are open,
    # timer 5 rests masked until a button is pressed, the global mask is off.
    assert intmsk & 0x4000000 == 0
    assert intmsk & 0x200 == 0 and intmsk & 0x200000 == 0
    assert intmsk & 0x100 == 0x100
    assert board.read8(0x01E0000C) == intmsk & 0xFF


def test_the_left_led_follows_the_wheel_pulses(board):
    board.run(1.2)
    states = []
    for _ in range(40):
        board.run(0.1)
        states.append(board.led("left"))
    changes = sum(1 for a, b in zip(states, states[1:]) if a != b)
    assert 4 <= changes <= 7  # a pulse every 0.72 s toggles it


def test_eeprom_write_reaches_the_firmware_and_the_file(board):
    board.eeprom_write(0, record(contrast=10))
    assert board.eeprom_path.read_bytes() == record(contrast=10)
    board.power_cycle()
    board.run(1.2)
    assert set(settle(board)) == {0, 10}


def test_key_bounce_still_gives_one_press(board):
    assert board.bounce(keys=True) == (True, False)
    board.run(1.2)
    board.press(MODE1, hold=0.1, after=0.3)  # units -> wheel page
    settle(board)
    assert board.text(25, 30, 8, size=2) == "Wheel L."


def test_screen_text_and_find(board):
    board.run(1.2)
    settle(board)
    assert board.find_text("Units", size=2) == (41, 30)
    assert board.find_text("Speed") is None
    assert board.screen_text(size=2, x=25, y=30).splitlines()[0].startswith(" Units")
    assert board.screen_text(size=2, x=25, y=90).splitlines()[0].startswith("  Km/H")


CTRL_C = """
import _thread, sys, threading, ev40sim
b = ev40sim.Board(sys.argv[1])

def press_ctrl_c_once_it_runs():
    while True:
        try:
            b.led("left")
        except ev40sim.BusyError:  # the main thread is inside run()
            _thread.interrupt_main()
            return

threading.Thread(target=press_ctrl_c_once_it_runs).start()
while True:
    try:
        b.run(1000.0)
        break
    except ev40sim.BusyError:  # the thread was looking just then
        continue
    except KeyboardInterrupt:
        print("interrupted at", b.time)
        break
assert b.time < 999.0, b.time
assert b.run(0.25) == "time"
print("usable")
"""


def test_ctrl_c_stops_a_long_run_and_leaves_the_board_usable(ev40_image):
    # In a process of its own: signals reach only a main thread, and under
    # xdist the tests may run in another.
    out = subprocess.run([sys.executable, "-c", CTRL_C, ev40_image], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    assert "interrupted at" in out.stdout and "usable" in out.stdout
