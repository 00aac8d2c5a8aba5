// The CPU glue, written once for either core: the core library's (mGBA)
// and our own interpreter. Both keep the same state in the same shape
// (registers, banks, pipeline, cycle count); Ops<Core> names the few calls
// and fields that differ. Included only by the core back ends.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/arm_state.h"
#include "core/branch_window.h"
#include "core/code_patches.h"
#include "core/counted_loop.h"
#include "core/cpu.h"
#include "core/state.h"

namespace ev40 {

// Fetches from an address without memory: a permanently undefined word, so
// a wild jump ends in the undefined-instruction vector instead of running
// zeros for ever.
extern const std::array<uint32_t, 256> g_no_memory;

template <class Ops>
class CpuGlue : public CpuCore {
 public:
  using Core = typename Ops::Core;

  CpuGlue(Bus& bus, Scheduler& sched) : bus_(bus), sched_(sched), patches_(std::make_unique<CodePatches>()) {
    core_ = Ops::create(this);
    sched_.attach_cycle_counter(&core_->cycles);
    sched_.on_fold([this] { fold(); });
    sched_.on_earlier_event([this] { core_->nextEvent = core_->cycles; });
    // While an instruction executes the core's PC is already two
    // instructions ahead: the access belongs to the one before pc().
    bus_.set_pc_source([this] { return pc() - width(); });
    bus_.set_idle_watch(&idle_.watch());
    win_.refused_count = idle_.bucket_counts();
    win_.refused_owner = idle_.bucket_owners();
    win_.counted_refused = counted_.refused_heads();
    win_.counted_refused_valid = counted_.refused_valid();
  }

  ~CpuGlue() override {
    Ops::destroy(core_);
    sched_.attach_cycle_counter(nullptr);
    sched_.on_fold(nullptr);
    sched_.on_earlier_event(nullptr);
    bus_.set_pc_source(nullptr);
    bus_.set_idle_watch(nullptr);
  }

  void connect(CpuInterruptLines& lines) override {
    lines_ = &lines;
    lines.on_lines_changed([this] { core_->nextEvent = core_->cycles; });
  }

  void reset() override {
    fold();
    Ops::reset(core_);
    // The core resets into system mode; the ARM7TDMI resets into
    // supervisor mode with IRQ and FIQ disabled.
    Ops::set_privilege_mode(core_, arm::kSupervisor);
    Ops::write_cpsr(core_, arm::kSupervisor | 0xC0);
    core_->cycles = 0;
    core_->nextEvent = 0;
    halted_ = false;
    win_.region_base = 1;
    win_.region_mask = 0;
    withdraw_leeway();
    idle_.reset();
    counted_.forget();
    win_.quiet_key = kNoTarget;
    // A reset inside a run (power cycle, watchdog): patch again.
    if (patches_->active()) patches_->renew(bus_);
    set_pc(0);
  }

  uint64_t cycles() const override { return folded_cycles_ + static_cast<uint64_t>(core_->cycles); }

  void set_active_region(uint32_t addr) {
    // Called at every branch. The usual case, the same region as the last
    // branch with the same bank timing, is a few compares and stores, with
    // no stack frame unless the loop detectors have something to do (not
    // when the branch goes where the last one went, in the same state, and
    // both detectors had given that target up); another region is set up
    // out of line.
    if (addr - win_.region_base <= win_.region_mask && win_.timing_generation == bus_.timing_generation()) [[likely]] {
      auto& m = core_->memory;
      m.activeNonseqCycles32 = fetch_n_;
      m.activeSeqCycles32 = fetch_s_;
      m.activeNonseqCycles16 = fetch_n16_;
      m.activeSeqCycles16 = fetch_s16_;
      if (win_.idle_on && in_run_loop_ && branch_key(addr) != win_.quiet_key) idle_branch(addr);
      return;
    }
    switch_region(addr);
  }

  void on_process_events() {
    // At a patched breakpoint the core's loop still calls here once; time
    // must not move past the breakpoint.
    if (bp_hit_) return;
    // Events and interrupts change state the loop detector cannot see.
    withdraw_leeway();
    idle_.reset();
    counted_.reset();
    win_.quiet_key = kNoTarget;
    // Both detectors start afresh, as a Thumb branch leaves the
    // counting-loop watch.
    if (shortcuts_) offer_leeway();
    fold();
    sched_.run_due();
    if (halted_) wait_for_interrupt();
    check_interrupts();
    update_next_event();
  }

  void halt_until_interrupt() override {
    halted_ = true;
    core_->nextEvent = core_->cycles;  // stop after the instruction that asked
  }
  bool halted() const override { return halted_; }
  void on_wake(std::function<void()> fn) override { wake_ = std::move(fn); }
  uint64_t halted_cycles() const override { return halted_cycles_; }

  void save(StateWriter& w) override {
    fold();  // the clock holds every cycle run
    const Core* c = core_;
    w.tag(kCpuTag);
    for (int32_t r : c->gprs) w.i32(r);
    w.u32(Ops::cpsr(c));
    w.u32(Ops::spsr(c));
    w.i32(c->nextEvent);
    w.i32(c->halted);
    for (const auto& bank : c->bankedRegisters)
      for (int32_t r : bank) w.i32(r);
    for (int32_t r : c->bankedSPSRs) w.i32(r);
    w.i32(c->shifterOperand);
    w.i32(c->shifterCarryOut);
    w.u32(c->prefetch[0]);
    w.u32(c->prefetch[1]);
    w.u32(Ops::thumb(c) ? 1u : 0u);
    w.u32(Ops::privilege_mode(c));
    w.u64(instructions_);
    w.u64(folded_cycles_);
    count_leeway();
    idle_.save(w);
    w.u64(computed_cycles_);
    w.boolean(halted_);
    w.u64(halted_cycles_);
  }

  bool load(StateReader& r) override {
    Core* c = core_;
    // (What blocks did, on the clock of before.)
    withdraw_leeway();
    r.tag(kCpuTag);
    for (int32_t& reg : c->gprs) reg = r.i32();
    uint32_t cpsr = r.u32(), spsr = r.u32();
    int32_t next_event = r.i32();
    int32_t halted = r.i32();
    for (auto& bank : c->bankedRegisters)
      for (int32_t& reg : bank) reg = r.i32();
    for (int32_t& reg : c->bankedSPSRs) reg = r.i32();
    c->shifterOperand = r.i32();
    c->shifterCarryOut = r.i32();
    c->prefetch[0] = r.u32();
    c->prefetch[1] = r.u32();
    uint32_t exec = r.u32(), priv = r.u32();
    if (!r.expect(valid_mode(cpsr) && valid_mode(priv) && (cpsr & 0x1F) == priv, "a CPU mode out of range") ||
        !r.expect(exec == ((cpsr >> 5) & 1), "a CPU state out of range"))
      return false;
    Ops::write_cpsr(c, cpsr);
    Ops::write_spsr(c, spsr);
    Ops::set_thumb_field(c, exec != 0);
    Ops::set_privilege_mode_field(c, priv);
    c->cycles = 0;
    c->nextEvent = next_event;
    c->halted = halted != 0;
    instructions_ = r.u64();
    folded_cycles_ = r.u64();
    idle_.load(r);
    computed_cycles_ = r.u64();
    // A counting loop is recognised again from its next passes (it runs
    // the same either way).
    counted_.forget();
    win_.quiet_key = kNoTarget;
    halted_ = r.boolean();
    halted_cycles_ = r.u64();
    resume_bp_ = false;  // a restored run starts afresh, also at a breakpoint
    if constexpr (requires { Ops::loaded(c); }) Ops::loaded(c);
    return !r.failed();
  }

  void reload_fetch_region() override {
    // The fetch region of the PC, as the last branch would have set it.
    win_.region_base = 1;
    win_.region_mask = 0;
    win_.timing_generation = ~0u;
    bool in_loop = in_run_loop_;
    in_run_loop_ = false;
    set_active_region(static_cast<uint32_t>(core_->gprs[15]));
    in_run_loop_ = in_loop;
  }

  void on_cpsr_written() {
    if (!lines_) return;
    const uint32_t cpsr = Ops::cpsr(core_);
    if ((!(cpsr & arm::kI) && lines_->irq_asserted()) || (!(cpsr & arm::kF) && lines_->fiq_asserted()))
      core_->nextEvent = core_->cycles;
  }

  void on_undefined(uint32_t opcode) {
    Core* c = core_;
    uint32_t at = static_cast<uint32_t>(c->gprs[arm::kPc]) - 2 * width();
    if (at == trap_) {
      request_stop(StopReason::Trap);
      return;
    }
    if (patches_->contains(at)) {
      // A patched breakpoint: stop before its instruction. The cycles are
      // taken back after the run loop returns; nothing else has changed.
      bp_hit_ = true;
      bp_addr_ = at;
      bp_cycles_ = c->cycles;
      bp_instructions_ = instructions_;  // the patch does not count
      request_stop(StopReason::Breakpoint);
      return;
    }
    (void)opcode;
    if (exception_hook_) exception_hook_(Cpu::Exception::Undefined, at);
    Ops::raise_undefined(c);
  }

  void on_swi() {
    Core* c = core_;
    if (exception_hook_) exception_hook_(Cpu::Exception::Swi, static_cast<uint32_t>(c->gprs[arm::kPc]) - 2 * width());
    Ops::raise_swi(c);
  }

  void request_stop(StopReason why) override {
    if (stop_ == StopReason::None) stop_ = why;
    core_->nextEvent = core_->cycles;
  }

  StopReason run_to(uint64_t n, Picos t) override {
    insn_limit_ = n;
    StopReason why = run_until(t);
    insn_limit_ = Cpu::kNoLimit;
    return why;
  }

  StopReason run_until(Picos t) override {
    Core* c = core_;
    limit_ = t;
    stop_ = StopReason::None;
    check_interrupts();
    // Resuming from the breakpoint the last run stopped at: its instruction
    // runs first, unpatched. Only then: a run that merely starts where a
    // breakpoint is (the last one ended on time just before it) stops there.
    const bool resuming = resume_bp_ && resume_addr_ == pc();
    resume_bp_ = false;
    bool stepping = false;
    const bool one_by_one = count_instructions_ || instruction_hook_;
    if (!breakpoints_.empty() && !one_by_one) {
      if (resuming && !halted_ && sched_.now() < limit_ && instructions_ < insn_limit_) {
        update_next_event();
        Ops::run(c);
        ++instructions_;
      }
      if (stop_ == StopReason::None && !apply_patches()) stepping = true;
    } else if (!breakpoints_.empty() || one_by_one) {
      stepping = true;
    }
    // Memory, watchpoints and breakpoints may have changed since the last
    // run: what blocks may do at a branch is found afresh.
    withdraw_leeway();
    bool first = true;
    while (stop_ == StopReason::None) {
      if (sched_.now() >= limit_ || instructions_ >= insn_limit_) {
        stop_ = StopReason::TimeReached;
        break;
      }
      if (stepping) {
        run_stepping(!(first && resuming));
      } else {
        update_next_event();
        // Memory, watchpoints and breakpoints may have changed since the
        // last loop: the detectors see the next branch whatever its target.
        win_.quiet_key = kNoTarget;
        in_run_loop_ = true;
        // The core's run loop, counting: until the next event, the run's
        // limit or its last instruction, then the events due.
        Ops::run_loop(c, instructions_, insn_limit_);
        on_process_events();
        in_run_loop_ = false;
      }
      first = false;
    }
    unpatch_pipeline();
    patches_->remove(bus_);
    if (bp_hit_) {
      // Back to the moment before the breakpoint's instruction: the cycles
      // and the pipeline as if it were about to run.
      bp_hit_ = false;
      c->cycles = bp_cycles_;
      instructions_ = bp_instructions_;
      set_pc(bp_addr_);
    }
    if (stop_ == StopReason::Breakpoint) {
      resume_bp_ = true;
      resume_addr_ = pc();
    }
    StopReason why = stop_;
    stop_ = StopReason::None;
    limit_ = 0;
    fold();
    return why;
  }

  StopReason step() override {
    Core* c = core_;
    resume_bp_ = false;
    stop_ = StopReason::None;
    limit_ = kNever;
    if (halted_) {
      // Asleep in IDLE: a step is the wait for the wake-up (at most a second).
      limit_ = sched_.now() + kPsPerSecond;
      wait_for_interrupt();
      check_interrupts();
      limit_ = 0;
      return StopReason::None;
    }
    update_next_event();
    Ops::run(c);
    ++instructions_;
    // Events that came due during the instruction run now, and an interrupt
    // that became pending is entered, so the next step starts in its vector.
    if (c->cycles >= c->nextEvent) on_process_events();
    fold();
    StopReason why = stop_;
    stop_ = StopReason::None;
    limit_ = 0;
    return why;
  }

  uint32_t reg(unsigned n) const override {
    const Core* c = core_;
    if (n < 15) return static_cast<uint32_t>(c->gprs[n]);
    if (n == 15) return pc();
    if (n == 16) return Ops::cpsr(c);
    if (n == 17) return Ops::spsr(c);
    return 0;
  }

  void set_reg(unsigned n, uint32_t v) override {
    Core* c = core_;
    if (n < 15)
      c->gprs[n] = static_cast<int32_t>(v);
    else if (n == 15)
      set_pc(v);
    else if (n == 16)
      set_cpsr(v);
    else if (n == 17)
      Ops::write_spsr(c, v);
  }

  uint32_t pc() const override { return static_cast<uint32_t>(core_->gprs[arm::kPc]) - width(); }

  void set_pc(uint32_t addr) override {
    Core* c = core_;
    resume_bp_ = false;  // somewhere new: a breakpoint there stops the next run
    const uint32_t w = width();
    addr &= ~(w - 1);
    set_active_region(addr);
    uint32_t w0 = 0, w1 = 0;
    if (!bus_.peek(addr, w, w0)) w0 = g_no_memory[0];
    if (!bus_.peek(addr + w, w, w1)) w1 = g_no_memory[0];
    c->prefetch[0] = w0;
    c->prefetch[1] = w1;
    c->gprs[arm::kPc] = static_cast<int32_t>(addr + w);
  }

  uint32_t cpsr() const override { return Ops::cpsr(core_); }

  void set_cpsr(uint32_t v) override {
    Core* c = core_;
    uint32_t pc_now = pc();
    Ops::set_privilege_mode(c, v & 0x1F);
    Ops::write_cpsr(c, v);
    Ops::set_thumb_field(c, (v & 0x20) != 0);
    set_pc(pc_now);
    on_cpsr_written();
  }

  uint32_t banked_reg(unsigned mode, unsigned n) const override {
    const Core* c = core_;
    const uint32_t cur = Ops::cpsr(c) & 0x1F;
    if (mode == cur) return reg(n);
    const int bank = arm::bank_of(mode);
    // r13 and r14 of a bank not current are kept in bankedRegisters[bank]
    // [0..1]; r8-r12 of FIQ mode (index 1) and of the other modes (index 0)
    // in [2..6].
    if (n == 13 || n == 14) return static_cast<uint32_t>(c->bankedRegisters[bank][n - 13]);
    if (n >= 8 && n <= 12) {
      bool cur_fiq = cur == arm::kFiq;
      bool want_fiq = mode == arm::kFiq;
      if (cur_fiq == want_fiq) return reg(n);
      return static_cast<uint32_t>(c->bankedRegisters[want_fiq ? 1 : 0][n - 6]);
    }
    if (n == 17) return static_cast<uint32_t>(c->bankedSPSRs[bank]);
    return reg(n);
  }

  void add_breakpoint(uint32_t addr) override {
    breakpoints_.insert(addr);
    update_breakpoint_lists();
  }
  void remove_breakpoint(uint32_t addr) override {
    breakpoints_.erase(addr);
    update_breakpoint_lists();
  }
  bool has_breakpoint(uint32_t addr) const override {
    return std::binary_search(bp_list_.begin(), bp_list_.end(), addr & ~1u);
  }

  void set_trap(uint32_t addr) override { trap_ = addr; }
  void set_instruction_hook(std::function<void(uint32_t, uint32_t, bool)> fn) override {
    instruction_hook_ = std::move(fn);
  }
  void set_exception_hook(std::function<void(Cpu::Exception, uint32_t)> fn) override {
    exception_hook_ = std::move(fn);
  }
  void set_count_instructions(bool on) override { count_instructions_ = on; }
  uint64_t instructions() const override { return instructions_; }
  void set_idle_skip(bool on) override {
    withdraw_leeway();
    win_.idle_on = on;
    win_.quiet_key = kNoTarget;
  }
  bool idle_skip() const override { return win_.idle_on; }
  void set_branch_shortcuts(bool on) override {
    withdraw_leeway();
    shortcuts_ = on;
    win_.quiet_key = kNoTarget;
  }
  std::vector<uint8_t> loop_detector_state() const override {
    StateWriter w;
    // With what blocks have counted off so far.
    IdleDetector idle = idle_;
    idle.count_away(leeway_given_ - win_.away);
    idle.save(w);
    if (win_.counted_moved) {
      CountedLoopWatch counted = counted_;
      counted.arrive_cheaply(win_.counted_head, folded_cycles_ + static_cast<uint64_t>(win_.counted_cycles));
      counted.describe(w);
    } else {
      counted_.describe(w);
    }
    return w.buffer();
  }
  uint64_t skipped_cycles() const override { return idle_.skipped_cycles(); }
  uint64_t computed_cycles() const override { return computed_cycles_; }
  std::string divergence() const override {
    if constexpr (requires { Ops::divergence(core_); })
      return Ops::divergence(core_);
    else
      return {};
  }
  std::string stats() const override {
    if constexpr (requires { Ops::stats(core_, instructions_); })
      return Ops::stats(core_, instructions_);
    else
      return {};
  }
  Bus& bus() { return bus_; }
  Core* core() { return core_; }
  // Read by translated blocks at a branch (core/branch_window.h): while
  // they run the glue is in its run loop.
  const BranchWindow& branch_window() const { return win_; }
  // A translated block's branch to `target` in the fetch region, with the
  // bus timing the region was set up with, idle skipping on and another
  // key than the quiet one: what set_active_region() does then, but for
  // the fetch costs, which stay.
  void branch_in_region(uint32_t target) { idle_branch(target); }

 private:
  uint32_t width() const { return Ops::thumb(core_) ? 2u : 4u; }
  // A branch target with the state it runs in: bit 0 set in Thumb state
  // (targets are even). kNoTarget is no key: 0xFFFFFFFE is outside every
  // region a branch is checked against it in.
  uint32_t branch_key(uint32_t target) const { return target | (Ops::thumb(core_) ? 1u : 0u); }

  void fold() {
    Core* c = core_;
    // A counting-loop watch a block moved, on the clock it moved it on.
    if (win_.counted_moved) [[unlikely]]
      settle_watch();
    if (c->cycles == 0) return;
    sched_.add_cycles_to_base(c->cycles);
    folded_cycles_ += static_cast<uint64_t>(c->cycles);
    c->nextEvent -= c->cycles;
    c->cycles = 0;
  }

  // A branch into another region, or after the bank timing changed: the
  // region's memory and fetch costs, then the idle detector as above.
  [[gnu::noinline]] void switch_region(uint32_t addr) {
    auto& m = core_->memory;
    uint32_t mask, base;
    uint32_t* region = bus_.region_for(addr, mask, base);
    if (!region) {
      if (!unmapped_fetch_logged_) {
        char line[80];
        std::snprintf(line, sizeof line, "ev40sim: instruction fetch from unmapped address 0x%08X", addr);
        bus_.log(line);
        unmapped_fetch_logged_ = true;
      }
      win_.region_base = 1;
      win_.region_mask = 0;
      m.activeRegion = g_no_memory.data();
      m.activeMask = sizeof(g_no_memory) - 1;
      m.activeSeqCycles32 = m.activeNonseqCycles32 = m.activeSeqCycles16 = m.activeNonseqCycles16 = 0;
    } else {
      m.activeRegion = region;
      m.activeMask = mask;
      bus_.fetch_cost(addr, 4, fetch_n_, fetch_s_);
      bus_.fetch_cost(addr, 2, fetch_n16_, fetch_s16_);
      win_.region_base = base;
      win_.region_mask = mask;
      win_.timing_generation = bus_.timing_generation();
      m.activeNonseqCycles32 = fetch_n_;
      m.activeSeqCycles32 = fetch_s_;
      m.activeNonseqCycles16 = fetch_n16_;
      m.activeSeqCycles16 = fetch_s16_;
    }
    if (win_.idle_on && in_run_loop_) idle_branch(addr);
  }

  [[gnu::noinline]] void idle_branch(uint32_t target) {
    // The usual cases first, without a stack frame: the counting-loop watch
    // only moves to the target (a new one, or the one it stands at when its
    // code is not a counting loop) and the idle detector passes over it or
    // counts one more branch away from its candidate.
    Core* c = core_;
    withdraw_leeway();
    if (!shortcuts_) [[unlikely]] {
      detect(target);
      return;
    }
    if (Ops::thumb(c)) {
      // Counting loops are ARM code: in Thumb state the watch starts afresh
      // at every branch, as counted_branch() leaves it.
      counted_.reset();
      switch (idle_.quick(target)) {
        case IdleDetector::Quick::PassesOver:
          win_.quiet_key = branch_key(target);
          offer_leeway();
          return;
        case IdleDetector::Quick::Away:
          win_.quiet_key = kNoTarget;
          offer_leeway();
          return;
        case IdleDetector::Quick::Full:
          break;
      }
    } else if (bus_.plain_memory() && counted_.arrives_cheaply(target)) {
      switch (idle_.quick(target)) {
        case IdleDetector::Quick::PassesOver:
          counted_.arrive_cheaply(target, cycles());
          win_.quiet_key = counted_.passes_over(target) ? target : kNoTarget;
          offer_leeway();
          return;
        case IdleDetector::Quick::Away:
          counted_.arrive_cheaply(target, cycles());
          win_.quiet_key = kNoTarget;
          offer_leeway();
          return;
        case IdleDetector::Quick::Full:
          break;
      }
    }
    detect(target);
  }

  [[gnu::noinline]] void detect(uint32_t target) {
    Core* c = core_;
    if (counted_branch(target)) {
      // The state moved on: the idle detector starts afresh.
      idle_.reset();
      win_.quiet_key = kNoTarget;
      return;
    }
    if (!idle_.passes_over(target)) {
      const CoreRegs regs{c->gprs, Ops::cpsr(c), Ops::spsr(c), &c->bankedRegisters[0][0], c->bankedSPSRs};
      IdleDetector::Skip skip =
          idle_.on_branch(target, regs, cycles(), c->cycles, instructions_, insn_limit_, sched_, limit_);
      c->cycles += static_cast<int32_t>(skip.cycles);
      // The skipped iterations count as executed: the count is the same
      // with skipping on or off.
      instructions_ += skip.instructions;
    }
    // Both detectors given up on this target and the counting-loop watch
    // standing at it (in Thumb state: started afresh, as every Thumb branch
    // leaves it): another branch here in the same state changes nothing,
    // until an event, a loop's end or a branch elsewhere.
    const bool watch_quiet = Ops::thumb(c) || counted_.passes_over(target);
    win_.quiet_key = shortcuts_ && watch_quiet && idle_.passes_over(target) ? branch_key(target) : kNoTarget;
    if (shortcuts_) offer_leeway();
  }

  // What translated blocks may do at a branch without calling
  // (core/branch_window.h), from both detectors as they are now; every
  // call that looks at either withdraws it first.
  [[gnu::always_inline]] void offer_leeway() {
    if constexpr (!kOffers) return;
    const IdleDetector::Leeway l = idle_.leeway();
    win_.idle_head = l.head;
    win_.away = leeway_given_ = l.away;
    win_.given_up = l.given_up ? 1 : 0;
    win_.counted_head = counted_.head();
    win_.arm_cheap = bus_.plain_memory() ? 1 : 0;
  }
  // A counting-loop watch a block moved: as arrive_cheaply() would have
  // moved it then.
  void settle_watch() {
    counted_.arrive_cheaply(win_.counted_head, folded_cycles_ + static_cast<uint64_t>(win_.counted_cycles));
    win_.counted_moved = 0;
  }
  // The branches away from the candidate blocks counted off, into the
  // detector (the rest stays offered).
  void count_leeway() {
    if (win_.away == leeway_given_) [[likely]]
      return;
    idle_.count_away(leeway_given_ - win_.away);
    leeway_given_ = win_.away;
  }
  void withdraw_leeway() {
    // (Nothing offered: win_.away is 0 as well, and no block moved the
    // counting-loop watch.)
    if ((leeway_given_ | win_.given_up | win_.arm_cheap) == 0) return;
    count_leeway();
    if (win_.counted_moved) settle_watch();
    win_.away = leeway_given_ = 0;
    win_.given_up = 0;
    win_.arm_cheap = 0;
  }

  // At a counting loop's head (core/counted_loop.h): whole passes run in
  // closed form, as idle iterations are skipped, up to just before the next
  // event, the run's end or its last instruction, one kept in hand, and
  // never the pass that leaves the loop. The registers, flags, RAM words,
  // clock and instruction count come out as if every pass had executed.
  // True when passes were run so.
  bool counted_branch(uint32_t target) {
    Core* c = core_;
    if (Ops::thumb(c) || !bus_.plain_memory()) {
      counted_.reset();
      return false;
    }
    if (counted_.passes_over(target)) return false;
    const uint64_t now_cycles = cycles();
    uint64_t pass = 0;
    const CountedLoop* loop =
        counted_.arrive(bus_, target, reinterpret_cast<const uint32_t*>(c->gprs), Ops::cpsr(c), now_cycles, pass);
    if (!loop || pass == 0) return false;
    const Picos period = sched_.cycle_period();
    const Picos now = sched_.now();
    const Picos until = std::min(sched_.next_event_time(), limit_);
    if (until <= now) return false;
    uint64_t k = (until - now) / (pass * period);
    const uint64_t insns = loop->length();
    k = std::min(k, (insn_limit_ > instructions_ ? insn_limit_ - instructions_ : 0) / insns);
    if (k <= 1) return false;
    k -= 1;
    if (loop->passes_left() != CountedLoop::kEndless) {
      if (loop->passes_left() <= 1) return false;
      k = std::min(k, loop->passes_left() - 1);
    }
    // The core counts in 32 bits: leave it room.
    const uint64_t room = static_cast<uint64_t>(INT32_MAX / 2 - std::max(c->cycles, 0));
    k = std::min(k, room / pass);
    if (k == 0) return false;
    LoopState s;
    for (unsigned i = 0; i < 15; ++i) s.r[i] = static_cast<uint32_t>(c->gprs[i]);
    s.cpsr = Ops::cpsr(c);
    uint32_t addr[CountedLoop::kMaxWords], value[CountedLoop::kMaxWords];
    const unsigned words = loop->after(k, s, addr, value);
    for (unsigned i = 0; i < words; ++i) bus_.poke(addr[i], value[i], 4);
    for (unsigned i = 0; i < 15; ++i) c->gprs[i] = static_cast<int32_t>(s.r[i]);
    Ops::write_cpsr(c, s.cpsr);
    const uint64_t add = k * pass;
    c->cycles += static_cast<int32_t>(add);
    computed_cycles_ += add;
    instructions_ += k * insns;
    counted_.skipped(bus_, s, now_cycles + add);
    return true;
  }

  static constexpr uint32_t kCpuTag = 0x20555043;  // "CPU "
  static bool valid_mode(uint32_t cpsr) {
    switch (cpsr & 0x1F) {
      case arm::kUser:
      case arm::kFiq:
      case arm::kIrq:
      case arm::kSupervisor:
      case arm::kAbort:
      case arm::kUndefined:
      case arm::kSystem:
        return true;
      default:
        return false;
    }
  }

  // The core executes nothing: time goes from event to event (the cycles
  // count as the CPU's, as on the chip, where the clock runs on) until an
  // interrupt is requested or the run's limit comes.
  void wait_for_interrupt() {
    Core* c = core_;
    while (halted_) {
      if (lines_ && (lines_->irq_asserted() || lines_->fiq_asserted())) {
        halted_ = false;
        if (wake_) wake_();
        return;
      }
      Picos now = sched_.now();
      Picos target = std::min(sched_.next_event_time(), limit_);
      if (stop_ != StopReason::None || now >= limit_) return;
      if (target > now) {
        Picos period = sched_.cycle_period();
        Picos n = std::min<Picos>((target - now + period - 1) / period, Picos{1} << 28);
        c->cycles += static_cast<int32_t>(n);
        halted_cycles_ += n;
        fold();
      }
      sched_.run_due();
    }
  }

  void update_next_event() {
    Core* c = core_;
    if (halted_) {
      c->nextEvent = c->cycles;  // straight back to the wait
      return;
    }
    Picos now = sched_.now();
    Picos target = std::min(sched_.next_event_time(), limit_);
    if (stop_ != StopReason::None || target <= now) {
      c->nextEvent = c->cycles;
      return;
    }
    Picos period = sched_.cycle_period();
    Picos n = (target - now + period - 1) / period;
    c->nextEvent = c->cycles + static_cast<int32_t>(std::min<Picos>(n, 1u << 28));
  }

  void check_interrupts() {
    if (!lines_) return;
    Core* c = core_;
    const uint32_t cpsr = Ops::cpsr(c);
    // FIQ first: it has the higher priority and its entry masks IRQ too.
    if (!(cpsr & arm::kF) && lines_->fiq_asserted()) {
      uint32_t from = pc();
      enter_fiq();
      if (exception_hook_) exception_hook_(Cpu::Exception::Fiq, from);
      return;
    }
    if ((cpsr & arm::kI) || !lines_->irq_asserted()) return;
    uint32_t from = pc();
    Ops::raise_irq(c);
    if (exception_hook_) exception_hook_(Cpu::Exception::Irq, from);
    uint32_t slot = lines_->take_irq_vector();
    if (slot >= 0x20) {
      // The controller answers the fetch at 0x18 with a branch to the slot.
      uint32_t offset = (slot - (arm::kVecIrq + 8)) >> 2;
      c->prefetch[0] = 0xEA000000u | (offset & 0x00FFFFFFu);
    }
  }

  // FIQ entry as the ARM7TDMI takes it: the return address in r14_fiq, the
  // CPSR in SPSR_fiq, FIQ mode with IRQ and FIQ masked, ARM state, the
  // vector at 0x1C. The refill of the pipeline costs what it costs on IRQ
  // entry: two fetches and two cycles.
  void enter_fiq() {
    Core* c = core_;
    uint32_t interrupted = Ops::cpsr(c);
    uint32_t ret = static_cast<uint32_t>(c->gprs[arm::kPc]) - width() + 4;
    Ops::set_privilege_mode(c, arm::kFiq);
    Ops::write_cpsr(c, (Ops::cpsr(c) & ~0x1Fu) | arm::kFiq);
    c->gprs[arm::kLr] = static_cast<int32_t>(ret);
    Ops::set_thumb_field(c, false);
    Ops::write_cpsr(c, Ops::cpsr(c) & ~arm::kT);
    set_pc(arm::kVecFiq);
    c->cycles += static_cast<int32_t>(2 + c->memory.activeNonseqCycles32 + c->memory.activeSeqCycles32);
    Ops::write_spsr(c, interrupted);
    Ops::write_cpsr(c, Ops::cpsr(c) | arm::kI | arm::kF);
    c->halted = 0;
  }

  StopReason run_stepping(bool check_first) {
    // One instruction at a time, the PC checked before each (unless the run
    // starts on a breakpoint it resumes from). The core processes events
    // and enters interrupts itself whenever the cycles reach nextEvent.
    Core* c = core_;
    update_next_event();
    bool check = check_first;
    for (;;) {
      if (halted_) {
        fold();
        wait_for_interrupt();
        check_interrupts();
        if (halted_) break;  // the run's limit came first
        update_next_event();
      }
      if (check && std::binary_search(bp_list_.begin(), bp_list_.end(), pc())) {
        stop_ = StopReason::Breakpoint;
        break;
      }
      check = true;
      if (instruction_hook_) instruction_hook_(pc(), static_cast<uint32_t>(c->prefetch[0]), Ops::thumb(c));
      Ops::run(c);
      ++instructions_;
      if (stop_ != StopReason::None || sched_.now() >= limit_) break;
      if (instructions_ >= insn_limit_) {
        // The position asked for: with the events due after it run, as the
        // fast loop leaves it.
        if (c->cycles >= c->nextEvent) on_process_events();
        break;
      }
    }
    return stop_;
  }

  void update_breakpoint_lists() {
    // Patched as given (bit 0: a Thumb instruction); stopped at without it.
    patch_list_.assign(breakpoints_.begin(), breakpoints_.end());
    bp_list_.clear();
    for (uint32_t a : breakpoints_) bp_list_.push_back(a & ~1u);
    std::sort(bp_list_.begin(), bp_list_.end());
    bp_list_.erase(std::unique(bp_list_.begin(), bp_list_.end()), bp_list_.end());
  }

  void unpatch_pipeline() {
    // The run may end (on time, a stop request, a watchpoint) with patched
    // words already fetched: the pipeline must hold the originals, or the
    // core would execute a patch later, outside a patched run, and take it
    // for an undefined instruction.
    Core* c = core_;
    if (!patches_->active()) return;
    const uint32_t w = width();
    for (unsigned i = 0; i < 2; ++i) {
      const uint32_t at = pc() + w * i;
      uint32_t original;
      if (patches_->original(at, w, original) && static_cast<uint32_t>(c->prefetch[i]) == patches_->patched(at, w))
        c->prefetch[i] = original;
    }
  }

  bool apply_patches() {
    if (!patches_->apply(bus_, patch_list_)) return false;
    // The pipeline may hold the original words of the next two addresses
    // (it may also hold the controller's branch to a vector slot, which must
    // stay: only patched instructions are replaced).
    Core* c = core_;
    const uint32_t w = width();
    for (unsigned i = 0; i < 2; ++i) {
      const uint32_t at = pc() + w * i;
      if (patches_->contains(at)) c->prefetch[i] = patches_->patched(at, w);
    }
    return true;
  }

  Bus& bus_;
  Scheduler& sched_;
  CpuInterruptLines* lines_ = nullptr;
  Core* core_ = nullptr;
  StopReason stop_ = StopReason::None;
  Picos limit_ = 0;
  uint32_t trap_ = 0xFFFFFFFF;
  std::set<uint32_t> breakpoints_;
  std::vector<uint32_t> patch_list_;      // the same, for the patches
  std::vector<uint32_t> bp_list_;         // their addresses, sorted, for the per-instruction check
  std::unique_ptr<CodePatches> patches_;  // while running
  bool bp_hit_ = false;
  bool resume_bp_ = false;  // the last run stopped at the breakpoint at resume_addr_
  uint32_t resume_addr_ = 0;
  uint32_t bp_addr_ = 0;
  int32_t bp_cycles_ = 0;
  uint64_t bp_instructions_ = 0;
  bool count_instructions_ = false;
  uint64_t instructions_ = 0;
  uint64_t insn_limit_ = Cpu::kNoLimit;
  uint64_t folded_cycles_ = 0;
  // The costs of fetches from the current fetch region (its base, mask and
  // bus timing are in win_, to skip the look-up on branches that stay
  // inside it).
  uint32_t fetch_n_ = 0, fetch_s_ = 0;      // ARM fetches
  uint32_t fetch_n16_ = 0, fetch_s16_ = 0;  // Thumb fetches
  std::function<void(uint32_t, uint32_t, bool)> instruction_hook_;
  std::function<void(Cpu::Exception, uint32_t)> exception_hook_;
  bool in_run_loop_ = false;
  bool shortcuts_ = true;  // off: every branch through the detectors' full path (tests)
  // The fetch region, idle skipping on or off, and the last branch target
  // where both loop detectors had nothing to do, as branch_key() names it
  // (win_.quiet_key, kNoTarget: none).
  static constexpr uint32_t kNoTarget = BranchWindow::kNoKey;
  BranchWindow win_;
  uint32_t leeway_given_ = 0;  // win_.away as the glue last left it
  // The core reads the window's offer (translated blocks).
  static constexpr bool kOffers = requires { Ops::kBlocksTakeOffers; };
  IdleDetector idle_;
  CountedLoopWatch counted_;
  uint64_t computed_cycles_ = 0;
  bool unmapped_fetch_logged_ = false;  // said once per board
  bool halted_ = false;
  std::function<void()> wake_;
  uint64_t halted_cycles_ = 0;
};

}  // namespace ev40
