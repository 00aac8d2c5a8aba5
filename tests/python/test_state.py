"""Snapshots from Python: saved in the middle of a session, restored in a
fresh board (or by the command line), the session goes on exactly as the
uninterrupted one; unusable files raise ev40sim.StateError."""

import subprocess

import pytest

import ev40sim
from bikecomp import record


def go_on(b):
    """What the session does after the snapshot: the right button, held
    across the snapshot, is let go; the ride goes on past the next save of
    the record; a power cycle (the banner again, the totals from the
    EEPROM)."""
    b.run(0.4)
    b.button_up("right")
    b.run_until(34.0)
    b.power_cycle()
    b.run(1.5)


def test_a_board_restored_in_mid_session_goes_on_like_the_original(ev40_image, tmp_path):
    (tmp_path / "a.bin").write_bytes(record(total_distance=1_500_000, total_time=3600))
    a = ev40sim.Board(ev40_image, eeprom=tmp_path / "a.bin")
    a.run(1.2)
    a.button("right", hold=1.5)  # riding
    a.run_until(20.0)
    a.button_down("right")
    a.run(0.3)
    a.save_state(tmp_path / "mid.ev40")
    at_save = len(a.uart.log)
    time_at_save, cycles_at_save = a.time, a.cycles
    go_on(a)

    # A fresh board from the snapshot, with an EEPROM file of other contents:
    # the file takes the snapshot's.
    (tmp_path / "b.bin").write_bytes(bytes(512))
    b = ev40sim.Board(ev40_image, eeprom=tmp_path / "b.bin", state=tmp_path / "mid.ev40")
    assert (b.time, b.cycles) == (time_at_save, cycles_at_save)
    assert b.uart.log == b""
    go_on(b)

    assert b.uart.log == a.uart.log[at_save:] and len(b.uart.log) > 0
    assert bytes(b.screen()) == bytes(a.screen())
    assert b.eeprom == a.eeprom
    assert (tmp_path / "b.bin").read_bytes() == (tmp_path / "a.bin").read_bytes()
    assert (b.time, b.cycles, b.leds, b.segments) == (a.time, a.cycles, a.leds, a.segments)
    # The ride went on in the restored board: the record was saved again,
    # with a longer total distance than the one it started from.
    assert int.from_bytes(b.eeprom[14:18], "big") > 1_500_000


def test_the_command_line_and_python_read_each_others_snapshots(ev40_image, ev40sim_program, tmp_path):
    run = lambda *args: subprocess.run([ev40sim_program, ev40_image, "--headless", *map(str, args)],  # noqa: E731
                                       check=True, timeout=600, capture_output=True)

    # Python saves, the command line goes on from it.
    (tmp_path / "py.bin").write_bytes(record())
    p = ev40sim.Board(ev40_image, eeprom=tmp_path / "py.bin")
    p.run(1.2)
    p.button("right", hold=1.5)
    p.run_until(6.0)
    p.save_state(tmp_path / "py.ev40")
    at_save = len(p.uart.log)
    p.run_until(7.0)
    p.power_cycle()  # the banner again
    p.run_until(9.0)
    p.screen().png(tmp_path / "py.png")
    (tmp_path / "cli.bin").write_bytes(record())
    (tmp_path / "cycle.txt").write_text("at 7 power-cycle\n")
    run("--load-state", tmp_path / "py.ev40", "--script", tmp_path / "cycle.txt", "--eeprom", tmp_path / "cli.bin",
        "--until", 9, "--uart", tmp_path / "cli-uart.txt", "--screenshot", tmp_path / "cli.png")
    assert (tmp_path / "cli.png").read_bytes() == (tmp_path / "py.png").read_bytes()
    assert (tmp_path / "cli-uart.txt").read_bytes() == p.uart.log[at_save:]
    assert b"Programa compilado el dia" in p.uart.log[at_save:]
    assert (tmp_path / "cli.bin").read_bytes() == p.eeprom

    # The command line saves in the middle of a script (the snapshot holds
    # the script's place); a Python board goes on from it without the script.
    script = tmp_path / "ride.txt"
    script.write_text("at 1.2 button right for 1.5\nat 6 save-state cli.ev40\nat 9 stop\n")
    (tmp_path / "cli2.bin").write_bytes(record())
    subprocess.run([ev40sim_program, ev40_image, "--headless", "--script", script, "--eeprom", "cli2.bin",
                    "--uart", "/dev/null", "--screenshot", "cli2.png"], check=True, timeout=600, cwd=tmp_path)
    q = ev40sim.Board(ev40_image, state=tmp_path / "cli.ev40")
    assert q.time == pytest.approx(6.0)
    q.run_until(9.0)
    q.screen().png(tmp_path / "q.png")
    assert (tmp_path / "q.png").read_bytes() == (tmp_path / "cli2.png").read_bytes()


def test_unusable_snapshots_raise_and_leave_the_board_as_it_was(ev40_image, echo_image, tmp_path):
    b = ev40sim.Board(ev40_image)
    b.run(0.5)
    b.save_state(tmp_path / "good.ev40")
    good = (tmp_path / "good.ev40").read_bytes()
    (tmp_path / "text.ev40").write_text("not a snapshot at all, just some words\n")
    changed = bytearray(good)
    changed[len(good) // 2] ^= 0x40
    (tmp_path / "changed.ev40").write_bytes(changed)
    (tmp_path / "short.ev40").write_bytes(good[:len(good) // 3])
    other = ev40sim.Board(echo_image)
    other.run(0.1)
    other.save_state(tmp_path / "other.ev40")

    b.run(0.25)
    where = (b.time, b.cycles, bytes(b.screen()))
    cases = [
        ("missing.ev40", "cannot open snapshot"),
        ("text.ev40", "is not an ev40sim snapshot"),
        ("changed.ev40", "is damaged"),
        ("short.ev40", "is damaged"),
        ("other.ev40", "was saved from another firmware image"),
        (".", "is a directory, not a file"),
    ]
    for name, reason in cases:
        with pytest.raises(ev40sim.StateError, match=reason) as e:
            b.load_state(tmp_path / name)
        assert "\n" not in str(e.value)
        assert (b.time, b.cycles, bytes(b.screen())) == where
    with pytest.raises(ev40sim.StateError, match="is not an ev40sim snapshot"):
        ev40sim.Board(ev40_image, state=tmp_path / "text.ev40")

    with pytest.raises(ev40sim.StateError, match="cannot write snapshot .*: No such file or directory"):
        b.save_state(tmp_path / "no" / "x.ev40")
    # A fault with a duration ends by an event of this session, which a
    # snapshot cannot hold: refused rather than restored without its end.
    b.fault("eeprom", "absent", seconds=1.0)
    with pytest.raises(ev40sim.StateError, match="a fault with a duration is still on"):
        b.save_state(tmp_path / "fault.ev40")
    b.run(1.1)
    b.save_state(tmp_path / "after-fault.ev40")
    b.load_state(tmp_path / "good.ev40")
    assert b.time == pytest.approx(0.5)
