// The `ev40sim._core` extension: Python bindings over the board library.
// The package's __init__.py adds the Python-side conveniences.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/cpu.h"
#include "session.h"

namespace py = pybind11;
using ev40py::Session;
using ev40py::UartChannel;

namespace {

// Seconds (a Python float) as emulated picoseconds; negative or not finite
// is refused.
ev40::Picos to_picos(double s, const char* what) {
  // The isfinite test has to stand beside the sign test: every comparison with NaN is false, so
  // NaN would pass both s < 0 and the upper limit below. Zero is accepted and means no emulated
  // time at all, which is what press and button pass for their default after.
  if (!std::isfinite(s) || s < 0)
    throw py::value_error(std::string(what) + " must be a non-negative number of seconds");
  // In picoseconds the limit is 10^7 x 10^12 = 10^19, which still fits an unsigned 64-bit count
  // (about 1.8 x 10^19) but would not fit a signed one. Check that before raising it.
  if (s > 1e7) throw py::value_error(std::string(what) + " is more than 10^7 seconds");
  // Only a finite value from 0 to 10^7 gets as far as this conversion.
  return ev40::seconds(s);
}

// Asked between run slices with the GIL released: takes the GIL to let
// Python deliver a pending signal (Ctrl-C raises KeyboardInterrupt).
bool check_signals() {
  // The bindings that pass this function have dropped the GIL with gil_scoped_release, and
  // PyErr_CheckSignals may only be called while holding it. The scope gives the GIL up again on
  // both ways out, the return and the throw.
  py::gil_scoped_acquire gil;
  // A non-zero result means a Python signal handler has raised. error_already_set takes over that
  // pending exception, unwinds the C++ frames of the run, and pybind11 hands it back to Python
  // when it leaves the binding.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  // The result is always false: an interruption travels only as the exception above, never as a
  // return value.
  return false;
}

// The std::string serves as a byte container, not as text, so zero bytes are legal in it. A str
// becomes its UTF-8 bytes, so one character outside ASCII may turn into several bytes: U+00E9
// gives C3 A9. An int has no byte form here and ends in the TypeError.
std::string as_bytes(const py::object& o, const char* what) {
  if (py::isinstance<py::bytes>(o)) return o.cast<std::string>();
  // The size is passed explicitly because the one-argument std::string constructor would stop at
  // the first zero byte of the array.
  if (py::isinstance<py::bytearray>(o)) return std::string(PyByteArray_AsString(o.ptr()), PyByteArray_Size(o.ptr()));
  if (py::isinstance<py::str>(o)) return o.cast<std::string>();  // UTF-8
  if (py::hasattr(o, "__bytes__")) return py::bytes(o).cast<std::string>();
  throw py::type_error(std::string(what) + " must be bytes or str");
}

// Gives the key number 0..15 from either form: '7' and 7 both give 7, 'a', 'A' and 10 all give 10.
// The string "10" is refused, since a string must be exactly one hexadecimal digit. It reads a
// Python object, so callers must run it before they release the GIL.
unsigned key_code(const py::object& k) {
  if (py::isinstance<py::str>(k)) {
    std::string s = k.cast<std::string>();
    if (s.size() == 1) {
      // std::toupper is undefined for negative values other than EOF, and a plain char can be
      // negative for bytes from 0x80 up, hence the cast to unsigned char first.
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
      if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
      if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    }
    throw py::value_error("key '" + s + "': keypad keys are 0-9 and A-F");
  }
  // Python's bool is a subclass of int, so without the first test True would be taken for key 1.
  if (py::isinstance<py::bool_>(k) || !py::isinstance<py::int_>(k))
    throw py::type_error("a key is an int 0-15 or 'A'-'F'");
  long v = k.cast<long>();
  // The range is checked on the signed value, before the cast: -1 would otherwise become a huge
  // unsigned key number.
  if (v < 0 || v > 15) throw py::value_error("key " + std::to_string(v) + ": keypad keys are 0-15");
  return static_cast<unsigned>(v);
}

// Maps both spellings to one number, 0 for left and 1 for right, shared by the push buttons and
// the LEDs. Names are matched exactly, so 'Left' is refused. The text in what only names the
// argument in the error message.
unsigned side(const py::object& o, const char* what) {
  if (py::isinstance<py::str>(o)) {
    std::string s = o.cast<std::string>();
    if (s == "left") return 0;
    if (s == "right") return 1;
    throw py::value_error(std::string(what) + " '" + s + "': left or right");
  }
  // Integers other than 0 and 1 fall through to the common error at the end, as do bools and all
  // other types. A wrong type is therefore a ValueError here, while key_code raises TypeError for
  // it.
  if (py::isinstance<py::int_>(o) && !py::isinstance<py::bool_>(o)) {
    long v = o.cast<long>();
    if (v == 0 || v == 1) return static_cast<unsigned>(v);
  }
  throw py::value_error(std::string(what) + ": 'left' or 'right' (or 0, 1)");
}

// Going through os.fspath lets callers pass a str or any path object such as pathlib.Path, and
// makes an unsuitable type, an int for instance, raise Python's own TypeError.
std::string fspath(const py::object& p) {
  return py::str(py::module_::import("os").attr("fspath")(p)).cast<std::string>();
}

// A string is looked up as a symbol, anything else must convert to an integer. The value is held
// in a long long so that negative and too large addresses can be told apart from valid ones before
// it is narrowed to 32 bits.
uint32_t address_of(Session& s, const py::object& where) {
  if (py::isinstance<py::str>(where)) return s.symbol(where.cast<std::string>());
  long long v = where.cast<long long>();
  if (v < 0 || v > 0xFFFFFFFFLL) throw py::value_error("an address is 0 to 0xFFFFFFFF");
  return static_cast<uint32_t>(v);
}

// Accepts the signed and the unsigned reading of a 32-bit word, so the range runs from -2^31 to
// 2^32 - 1. The cast wraps modulo 2^32: -1 and 0xFFFFFFFF both reach the firmware function as
// 0xFFFFFFFF.
uint32_t word_of(const py::handle& h) {
  long long v = h.cast<long long>();
  if (v < -0x80000000LL || v > 0xFFFFFFFFLL) throw py::value_error("an argument must fit in 32 bits");
  return static_cast<uint32_t>(v);
}

// Supplies the kind when fault() is called with a device alone: 'iic' gives 'stuck', every other
// name gives 'absent'. The device name itself is not checked here.
std::string fault_kind_default(const std::string& device) {
  return device == "iic" ? "stuck" : "absent";
}

}  // namespace

// This body runs when the module is imported, so the core is chosen from the environment at that
// moment and a later change of EV40_CPU has no effect. An exception thrown from it makes the
// import itself fail.
PYBIND11_MODULE(_core, m) {
  m.doc() = "Bindings over the ev40sim board library (use the ev40sim package).";

  // The core, as for ev40sim: EV40_CPU=mgba|interp|check in the environment
  // (whole test runs on another core); an unknown name is refused.
  if (const char* e = std::getenv("EV40_CPU"); e && *e) {
    // Reached only for a non-empty value: an empty EV40_CPU counts as unset and leaves the default
    // core alone.
    ev40::CpuKind kind;
    if (!ev40::cpu_kind_from_name(e, kind))
      throw std::runtime_error(std::string("EV40_CPU='") + e + "' is none of mgba, interp, jit, check, jit-check");
    // Done during the import, hence before Python can construct a Board through this module.
    ev40::Cpu::set_default_kind(kind);
  }

  // The common Python base: each class below, Timeout included, is registered with error as its
  // parent, so one except clause for Error catches them all. pybind11 tries translators newest
  // first, so the narrower types registered after this one get their turn before it.
  auto error = py::register_exception<ev40py::Error>(m, "Error", PyExc_Exception);
  py::register_exception<ev40py::ImageError>(m, "ImageError", error.ptr());
  py::register_exception<ev40py::EepromError>(m, "EepromError", error.ptr());
  py::register_exception<ev40py::SymbolError>(m, "SymbolError", error.ptr());
  py::register_exception<ev40py::AddressError>(m, "AddressError", error.ptr());
  py::register_exception<ev40py::BusyError>(m, "BusyError", error.ptr());
  py::register_exception<ev40py::RunError>(m, "RunError", error.ptr());
  py::register_exception<ev40py::StateError>(m, "StateError", error.ptr());
  // Timeout carries what the wait saw: e.seen (bytes).
  static py::exception<ev40py::TimeoutError> timeout(m, "Timeout", error.ptr());
  // register_exception would carry over only the message, so Timeout has its own translator to add
  // the seen bytes. pybind11 takes a plain function pointer here, so the lambda cannot capture
  // anything; that is why timeout is a static variable.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception of another type is not caught below and leaves the lambda, which is how
      // pybind11 learns to try the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const ev40py::TimeoutError& e) {
      // The attribute needs an exception instance to sit on, so the class is called with the
      // message first, and that instance, not a bare string, is then set as the Python error.
      py::object inst = py::reinterpret_borrow<py::object>(timeout.ptr())(e.what());
      inst.attr("seen") = py::bytes(e.seen);
      PyErr_SetObject(timeout.ptr(), inst.ptr());
    }
  });

  // No init is defined, so Python cannot make a Uart itself. It gets one from Board.uart or
  // Board.uart_channel, whose reference_internal policy keeps the Board alive as long as the
  // returned channel is.
  py::class_<UartChannel>(m, "Uart", "One UART channel seen from the host.")
      .def_property_readonly("index", &UartChannel::index)
      .def(
          "read",
          [](UartChannel& u) {
            Session::Busy busy(u.session());
            return py::bytes(u.read());
          },
          "Bytes the board sent since the last read() or expect().")
      .def_property_readonly(
          "log", [](UartChannel& u) { return py::bytes(u.log()); }, "Every byte the board sent since it was made.")
      .def(
          "expect",
          [](UartChannel& u, const py::object& text, double timeout) {
            // Both conversions touch Python objects or may raise Python errors, so they come
            // before the guard and before the GIL is released.
            std::string t = as_bytes(text, "text");
            ev40::Picos limit = to_picos(timeout, "timeout");
            std::string got;
            {
              // The inner block ends the GIL release before py::bytes is built below, since
              // creating a Python object needs the GIL. That is also why got is declared outside
              // the block.
              Session::Busy busy(u.session());
              py::gil_scoped_release nogil;
              got = u.expect(t, limit, check_signals);
            }
            return py::bytes(got);
          },
          py::arg("text"), py::arg("timeout") = 5.0,
          "Runs the board until TEXT appears in what is unread (at most TIMEOUT emulated seconds); returns the "
          "unread bytes up to and including it. Raises ev40sim.Timeout (with .seen) otherwise.")
      .def(
          "write",
          [](UartChannel& u, const py::object& data) {
            std::string d = as_bytes(data, "data");
            Session::Busy busy(u.session());
            u.write(d);
          },
          py::arg("data"), "Sends bytes to the channel's receiver, one frame time apart at the programmed rate.");

  // Bindings that run the board share one order: convert the arguments, construct the Busy guard,
  // then release the GIL. Destruction is the reverse, so the GIL is back before the guard goes,
  // and the guard spans the whole stretch in which other Python threads may call into the same
  // Board. Short calls take the guard too, because such a thread may arrive while a run is under
  // way.
  py::class_<Session>(m, "Board")
      .def(py::init([](const py::object& image, const py::object& eeprom, const std::string& boot, bool idle_skip,
                       bool strict, const py::object& state) {
             ev40py::SessionOptions o;
             o.image = fspath(image);
             if (!eeprom.is_none()) o.eeprom = fspath(eeprom);
             // Any other word is refused before the Session is constructed, so a typing error
             // cannot silently mean 'rom'.
             if (boot != "rom" && boot != "ram") throw py::value_error("boot is 'rom' or 'ram'");
             o.boot_ram = boot == "ram";
             o.idle_skip = idle_skip;
             o.strict = strict;
             if (!state.is_none()) o.state = fspath(state);
             return std::make_unique<Session>(o);
           }),
           py::arg("image"), py::kw_only(), py::arg("eeprom") = py::none(), py::arg("boot") = "rom",
           py::arg("idle_skip") = true, py::arg("strict") = false, py::arg("state") = py::none())
      .def(
          "run",
          [](Session& s, double secs) {
            ev40::Picos dt = to_picos(secs, "run");
            Session::Busy busy(s);
            py::gil_scoped_release nogil;
            // The stop reason is returned as a C++ value and converted to Python by pybind11 after
            // the locals are destroyed, so no inner block is needed here as it is in expect.
            return s.run(dt, check_signals);
          },
          py::arg("seconds"), "Runs the board for SECONDS of emulated time; returns the stop reason.")
      .def(
          "run_until",
          [](Session& s, double t) {
            ev40::Picos end = to_picos(t, "time");
            Session::Busy busy(s);
            py::gil_scoped_release nogil;
            // The time is absolute, so only the remainder is run: at 3 s, run_until(5) runs 2 s. A
            // time already passed runs 0 instead of subtracting past zero, which would wrap in an
            // unsigned count.
            return s.run(end > s.now() ? end - s.now() : 0, check_signals);
          },
          py::arg("time"), "Runs the board until TIME emulated seconds since power-on.")
      .def(
          "run_to",
          [](Session& s, const py::object& where, double timeout) {
            // where is a Python object, so it is resolved while the GIL is held. Nothing after
            // gil_scoped_release may touch it.
            uint32_t addr = address_of(s, where);
            ev40::Picos limit = to_picos(timeout, "timeout");
            Session::Busy busy(s);
            py::gil_scoped_release nogil;
            return s.run_to(addr, limit, check_signals);
          },
          py::arg("where"), py::arg("timeout") = 10.0,
          "Runs until the PC reaches the function or address (True) or TIMEOUT emulated seconds pass (False).")
      .def_property_readonly("time", [](Session& s) { return ev40::to_seconds(s.now()); })
      .def_property_readonly("picoseconds", &Session::now)
      .def_property_readonly("cycles", &Session::cycles)
      .def_property_readonly("skipped_cycles", &Session::skipped_cycles)
      .def_property("idle_skip", &Session::idle_skip, &Session::set_idle_skip)
      .def_property_readonly("pc", &Session::pc)
      .def_property_readonly("image", &Session::image_path)
      .def_property_readonly(
          "uart", [](Session& s) -> UartChannel& { return s.uart(0); }, py::return_value_policy::reference_internal)
      .def(
          "uart_channel", [](Session& s, unsigned i) -> UartChannel& { return s.uart(i); },
          py::return_value_policy::reference_internal)
      .def(
          "key_down",
          [](Session& s, const py::object& k) {
            // The key stays down until key_up, so the length of the press is the emulated time the
            // caller runs in between. press does all of it in one call.
            Session::Busy busy(s);
            s.set_key(key_code(k), true);
          },
          py::arg("key"))
      .def(
          "key_up",
          [](Session& s, const py::object& k) {
            Session::Busy busy(s);
            s.set_key(key_code(k), false);
          },
          py::arg("key"))
      .def(
          "press",
          [](Session& s, const py::object& k, double hold, double after) {
            unsigned code = key_code(k);
            ev40::Picos h = to_picos(hold, "hold"), a = to_picos(after, "after");
            Session::Busy busy(s);
            py::gil_scoped_release nogil;
            s.set_key(code, true);
            // The run between the two set_key calls is what gives the press its length; without it
            // no emulated time would separate down from up. For the cycle computer a press of 3500
            // ms or more is a long one, so the default hold of 0.2 s is a short press.
            s.run(h, check_signals);
            s.set_key(code, false);
            s.run(a, check_signals);
          },
          py::arg("key"), py::arg("hold") = 0.2, py::arg("after") = 0.0,
          "Holds a keypad key for HOLD emulated seconds (the board runs meanwhile), then runs AFTER more.")
      .def(
          "button_down",
          [](Session& s, const py::object& b) {
            Session::Busy busy(s);
            s.set_button(side(b, "button"), true);
          },
          py::arg("button"))
      .def(
          "button_up",
          [](Session& s, const py::object& b) {
            Session::Busy busy(s);
            s.set_button(side(b, "button"), false);
          },
          py::arg("button"))
      .def(
          "button",
          [](Session& s, const py::object& b, double hold, double after) {
            unsigned which = side(b, "button");
            ev40::Picos h = to_picos(hold, "hold"), a = to_picos(after, "after");
            Session::Busy busy(s);
            py::gil_scoped_release nogil;
            s.set_button(which, true);
            // With the wheel emulator's timing a button held 0.2 s gives one step, after the 30 ms
            // debounce. Held 1.25 s it gives four, at about 0.03, 1.03, 1.13 and 1.23 s.
            s.run(h, check_signals);
            s.set_button(which, false);
            // The wheel emulator ignores the buttons for 100 ms after a release and then drops any
            // edge flagged meanwhile. With it, two presses in a row need an after of more than 0.1
            // s, or the second is lost.
            s.run(a, check_signals);
          },
          py::arg("button"), py::arg("hold") = 0.2, py::arg("after") = 0.0,
          "Holds the left or right push button for HOLD emulated seconds, then runs AFTER more.")
      .def(
          "led",
          [](Session& s, const py::object& which) {
            Session::Busy busy(s);
            return s.led(side(which, "led"));
          },
          py::arg("which"), "Whether the left or right LED is lit.")
      .def_property_readonly("segments",
                             [](Session& s) {
                               Session::Busy busy(s);
                               return s.segments();
                             })
      .def(
          "screen_bytes",
          [](Session& s) {
            Session::Busy busy(s);
            const auto& f = s.frame();
            // py::bytes copies the frame, so the result does not change when the board draws
            // again. Pixel (x, y) is byte y * 320 + x of 76800.
            return py::bytes(reinterpret_cast<const char*>(f.data()), f.size());
          },
          "The LCD as 320 x 240 grey levels (0 white ... 15 black), row by row.")
      .def(
          "write_png",
          [](Session& s, const py::object& path) {
            Session::Busy busy(s);
            s.write_png(fspath(path));
          },
          py::arg("path"), "Writes the LCD as the command line's --screenshot does.")
      .def(
          "text",
          [](Session& s, int x, int y, int n, int size, std::optional<int> colour) {
            Session::Busy busy(s);
            // A colour of None becomes kAnyColour, as in find_text and screen_text.
            std::string t = s.text(x, y, n, size, colour.value_or(ev40::ScreenText::kAnyColour));
            // Latin-1 maps each byte to the one character with the same number, so decoding cannot
            // fail and string positions equal character cells. pybind11's default UTF-8 conversion
            // would reject a lone 0x80, which is the firmware font's upward triangle. The decoder
            // returns a new reference, hence steal.
            return py::reinterpret_steal<py::str>(
                PyUnicode_DecodeLatin1(t.data(), static_cast<Py_ssize_t>(t.size()), nullptr));
          },
          py::arg("x"), py::arg("y"), py::arg("n"), py::arg("size") = 1, py::arg("colour") = py::none(),
          "N characters drawn from pixel (X, Y) in the firmware's font (size 1: 8 x 16, 2: 16 x 32); '?' where "
          "no character matches.")
      .def(
          "find_text",
          [](Session& s, const py::object& text, int size, std::optional<int> colour) {
            // The counterpart of the decoding in text: '\x80' must become the single font code
            // 0x80, where UTF-8 would give the two bytes C2 80. Characters above U+00FF raise
            // UnicodeEncodeError. Non-str input goes through as_bytes unchanged.
            std::string t = py::isinstance<py::str>(text) ? text.attr("encode")("latin-1").cast<std::string>()
                                                          : as_bytes(text, "text");
            Session::Busy busy(s);
            return s.find_text(t, size, colour.value_or(ev40::ScreenText::kAnyColour));
          },
          py::arg("text"), py::arg("size") = 1, py::arg("colour") = py::none(),
          "Top-left pixel (x, y) of the first place the text is drawn, or None.")
      .def(
          "screen_text",
          [](Session& s, int size, std::optional<int> colour, int x, int y) {
            Session::Busy busy(s);
            return s.screen_text(size, colour.value_or(ev40::ScreenText::kAnyColour), x, y);
          },
          py::arg("size") = 1, py::arg("colour") = py::none(), py::arg("x") = 0, py::arg("y") = 0,
          "The screen as lines of text on the character grid from pixel (X, Y) ('?' where no character "
          "matches, '#' for a character outside printable ASCII).")
      .def_property_readonly("eeprom",
                             [](Session& s) {
                               Session::Busy busy(s);
                               return py::bytes(s.eeprom());
                             })
      .def(
          "eeprom_write",
          [](Session& s, long addr, const py::object& data) {
            // Tested while the address is still signed: the cast below would turn -1 into a very
            // large address.
            if (addr < 0) throw py::value_error("eeprom_write: the address must not be negative");
            std::string d = as_bytes(data, "data");
            Session::Busy busy(s);
            s.eeprom_write(static_cast<unsigned>(addr), d);
          },
          py::arg("addr"), py::arg("data"))
      .def(
          "symbol",
          [](Session& s, const std::string& name) {
            Session::Busy busy(s);
            return s.symbol(name);
          },
          py::arg("name"))
      .def(
          "read",
          [](Session& s, const py::object& where, unsigned width) {
            if (width != 1 && width != 2 && width != 4) throw py::value_error("width is 1, 2 or 4");
            Session::Busy busy(s);
            return s.read(address_of(s, where), width);
          },
          py::arg("where"), py::arg("width") = 4)
      .def(
          "write",
          [](Session& s, const py::object& where, const py::object& value, unsigned width) {
            if (width != 1 && width != 2 && width != 4) throw py::value_error("width is 1, 2 or 4");
            long long v = value.cast<long long>();
            // Unlike the arguments of call, a value to write must not be negative: -1 has to be
            // given as 0xFFFFFFFF.
            if (v < 0 || v > 0xFFFFFFFFLL) throw py::value_error("a value is 0 to 0xFFFFFFFF");
            Session::Busy busy(s);
            s.write(address_of(s, where), static_cast<uint32_t>(v), width);
          },
          py::arg("where"), py::arg("value"), py::arg("width") = 4)
      .def(
          "call",
          [](Session& s, const py::object& fn, const py::args& args, double timeout) {
            std::vector<uint32_t> a;
            // word_of reads Python objects, so all the arguments become plain 32-bit words before
            // the GIL is released.
            for (const auto& h : args) a.push_back(word_of(h));
            // Four is the number of integer arguments the ARM calling convention passes in
            // registers, r0 to r3; further ones would have to go on the stack.
            if (a.size() > 4) throw py::value_error("call takes at most four arguments");
            ev40::Picos limit = to_picos(timeout, "timeout");
            Session::Busy busy(s);
            uint32_t addr = address_of(s, fn);
            py::gil_scoped_release nogil;
            return s.call(addr, a, limit);
          },
          py::arg("function"), py::kw_only(), py::arg("timeout") = 10.0,
          "Calls a firmware function (name or address) with up to four integer arguments; returns r0.")
      .def(
          "fault",
          [](Session& s, const std::string& device, std::optional<std::string> kind, std::optional<double> secs) {
            std::optional<ev40::Picos> d;
            // Without seconds, d stays empty, which is different from 0 and means that the fault
            // has no time limit.
            if (secs) d = to_picos(*secs, "seconds");
            Session::Busy busy(s);
            s.fault(device, kind.value_or(fault_kind_default(device)), d);
          },
          py::arg("device"), py::arg("kind") = py::none(), py::kw_only(), py::arg("seconds") = py::none(),
          "Injects a fault: ('eeprom', 'absent') or ('iic', 'stuck'); 'none' clears it. With SECONDS it clears "
          "itself after that much emulated time.")
      .def(
          "bounce",
          [](Session& s, std::optional<bool> keys, std::optional<bool> buttons) {
            Session::Busy busy(s);
            // The flag selects the contacts: true is the keypad, false the push buttons. An
            // argument left as None changes nothing, so bounce() only reports and
            // bounce(keys=True) leaves the buttons as they were.
            if (keys) s.set_bounce(true, *keys);
            if (buttons) s.set_bounce(false, *buttons);
            return py::make_tuple(s.bounce(true), s.bounce(false));
          },
          py::kw_only(), py::arg("keys") = py::none(), py::arg("buttons") = py::none(),
          "Contact bounce of the keypad and of the push buttons at every press and release; returns (keys, "
          "buttons) as they now are.")
      .def(
          "screen_matches",
          [](Session& s, const py::object& reference, std::optional<std::array<int, 4>> region) {
            // The region arrives as an array of four ints, so pybind11 itself refuses a sequence
            // of any other length before this body is entered.
            std::string ref = fspath(reference);
            Session::Busy busy(s);
            return s.compare(ref, region).differing == 0;
          },
          py::arg("reference"), py::arg("region") = py::none(),
          "Whether the LCD, as a screenshot shows it, equals the reference PNG (the whole screen, or REGION = (x, "
          "y, w, h) of it; the reference is the whole screen or exactly the region).")
      .def(
          "diff",
          [](Session& s, const py::object& reference, const py::object& path,
             std::optional<std::array<int, 4>> region) {
            std::string ref = fspath(reference);
            std::string out = path.is_none() ? ev40::diff_path(ref) : fspath(path);
            Session::Busy busy(s);
            // Comparison and image are made under one guard with no run between them, so the
            // numbers returned and the file written describe the same screen. The file is written
            // even when nothing differs.
            ev40::ScreenDiff d = s.compare(ref, region);
            s.write_diff(ref, out, region);
            py::dict r;
            r["differing"] = d.differing;
            // With no differing pixel there is no first one, so Python gets None. Both branches
            // are wrapped in py::object because the conditional operator needs a common type.
            r["first"] = d.differing ? py::object(py::make_tuple(d.first_x, d.first_y)) : py::object(py::none());
            r["expected"] = d.expected;
            r["seen"] = d.seen;
            r["path"] = out;
            return r;
          },
          py::arg("reference"), py::arg("path") = py::none(), py::arg("region") = py::none(),
          "Writes the difference image against the reference (default FILE.diff.png: the frame faded, differing "
          "pixels red, the region's border blue); returns {'differing', 'first', 'expected', 'seen', 'path'}.")
      .def("power_off",
           [](Session& s) {
             Session::Busy busy(s);
             s.power_off();
           })
      .def("power_on",
           [](Session& s) {
             Session::Busy busy(s);
             s.power_on();
           })
      .def_property_readonly("powered", &Session::powered)
      .def(
          "save_state",
          [](Session& s, const py::object& path) {
            std::string p = fspath(path);
            Session::Busy busy(s);
            s.save_state(p);
          },
          py::arg("path"),
          "Saves a snapshot of the whole board to PATH (the command line's --save-state format); "
          "ev40sim.StateError when it cannot be written.")
      .def(
          "load_state",
          [](Session& s, const py::object& path) {
            std::string p = fspath(path);
            Session::Busy busy(s);
            // This replaces the state of the whole board, so it must not overlap a run in another
            // thread; the guard above is held until it returns.
            s.load_state(p);
          },
          py::arg("path"),
          "Goes on from the snapshot in PATH (saved from this board's image, by save_state or the command line); "
          "ev40sim.StateError, the board unchanged, when it is refused.")
      .def("power_cycle",
           [](Session& s) {
             Session::Busy busy(s);
             s.power_cycle();
           })
      .def("reset", [](Session& s) {
        Session::Busy busy(s);
        s.reset();
      });
}
