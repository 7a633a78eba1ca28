#include "play/play.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <memory>
#include <unordered_map>

#include "driver/data_segment.h"
#include "inspect/disassembly.h"
#include "inspect/peek.h"
#include "machine/record.h"
#include "modules/foreign_code.h"
#include "modules/network_module.h"
#include "play/program.h"
#include "play/snapshot.h"
#include "registry/registry_state.h"
#include "scenario/answers.h"
#include "scenario/facts.h"
#include "vector/vector_records.h"

namespace quillor::bench {

using driver::ManagerData;
using inspect::BootSetup;
using inspect::Peek8;
using inspect::PeekField;
using inspect::PeekName;
using inspect::StartedMachine;
using interface::EntryKind;
using interface::ModuleCharacteristics;
using modules::NetworkModule;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;

std::string Played::Name(const Party& p) const {
  switch (p.kind) {
    case Party::Kind::Manager: return interface::kDeviceName;
    case Party::Kind::Vector: return "VECTOR#" + std::to_string(p.index);
    case Party::Kind::Module: return p.index < moduleNames.size() ? moduleNames[p.index] : "?";
    case Party::Kind::None: break;
  }
  return "";
}

std::optional<Party> Played::TableOwner(FarPtr p) const {
  if (p.IsNull()) return std::nullopt;
  for (std::size_t i = 0; i < moduleTables.size(); ++i)
    if (moduleTables[i] == p) return Party{Party::Kind::Module, static_cast<uint16_t>(i)};
  for (std::size_t v = 0; v < vectorTables.size(); ++v)
    if (vectorTables[v] == p) return Party{Party::Kind::Vector, static_cast<uint16_t>(v)};
  return std::nullopt;
}

std::optional<std::size_t> Played::ModuleOfSlot(uint16_t id) const {
  for (const SlotView& s : state.slots)
    if (s.slot == id) return s.module;
  return std::nullopt;
}

bool Played::Clean() const {
  if (!managerInstalled || trap) return false;
  for (const StepResult& r : results)
    if (r.error) return false;
  return true;
}

namespace {

class Player {
 public:
  Player(const Scenario& s, StartedMachine& started, const PlayOptions& o, Played& out)
      : s_(s), o_(o), out_(out), m_(started.machine()), k_(started.kernel()),
        managerCs_(started.report().driver.cs.raw), managerDs_(started.report().driver.ds.raw) {
    const std::vector<std::optional<uint16_t>> buffers = BenchBufferBytes(s);
    for (std::size_t i = 0; i < s.modules.size(); ++i) {
      const ScenarioModule& sm = s.modules[i];
      modules::ModuleDescription d = Describe(sm, i);
      // What the bench's steps lend from the module lies in its own data segment.
      d.benchBuffer = buffers[i];
      std::unique_ptr<modules::ModuleCode> code;
      std::string who;
      if (!sm.kind.empty()) {
        who = ForeignWho(sm, o.kinds);
        code = MakeCode(sm, o.kinds, i, who);
        // The module stays the scenario's: its names, level and binding list.
        const modules::ModuleDescription given = d;
        modules::RunForeign(who, "its Describe", [&] { code->Describe(d); });
        d.deviceName = given.deviceName;
        d.moduleName = given.moduleName;
        d.level = given.level;
        d.bindings = given.bindings;
      }
      mods_.push_back(std::make_unique<NetworkModule>(std::move(d)));
      counts_.push_back(ScriptAnswers(*mods_.back(), sm,
                                      [this](const ScenarioStep& action, const std::string& place) { Then(action, place); }));
      if (code) {
        mods_.back()->SetForeign(who);
        modules::RunForeign(who, "its Attach", [&] { code->Attach(*mods_.back()); });
      }
      codes_.push_back(std::move(code));
    }
    if (o.behave) o.behave(mods_);
    state_.resize(s.modules.size(), Life::Waiting);
    upward_.resize(s.modules.size(), 0);
    slotOwner_.resize(registry::kSlotCount + 1);
    out_.moduleTables.resize(s.modules.size());
    const Rec<vector::VectorState> vs = Data().Sub(ManagerData::vectors);
    for (uint16_t v = 0; v < interface::kVectorCount; ++v)
      out_.vectorTables.push_back(FarPtr{vs.Elem(vector::VectorState::records, v).ptr.offset, managerDs_});
  }

  void Run() {
    Begin(o_.verify.has_value());
    PlayThrough(s_.steps.size());
    Finish();
  }

  // The play up to the steps: the system-initialization process made current, the trace and,
  // when `watch`, the verifier's watch in front of it, the results laid out.
  void Begin(bool watch) {
    previous_ = &m_.SwitchTo(k_.SysInitContext());
    trace_.emplace(m_, managerCs_, [this](uint16_t cs) { return ModuleOfCode(cs); });
    // The verifier's watch stands in front of the trace and tells it of every call first.
    if (watch) watch_.emplace(m_, *trace_);
    out_.results.resize(s_.steps.size());
    for (std::size_t i = 0; i < s_.steps.size(); ++i) {
      out_.results[i].step = i;
      out_.results[i].action = s_.steps[i].action;
      out_.results[i].module = s_.steps[i].module;
    }
    if (o_.states) out_.stateBefore = ReadState();
  }

  // Plays the steps from the next one up to `end`, or to a trap.
  void PlayThrough(std::size_t end) {
    for (; next_ < end && !out_.trap && !out_.stopped; ++next_) {
      const std::size_t i = next_;
      trace_->SetStep(i);
      modules::SetForeignStep(i);
      // The serial orders of an interrupting call: played as a step of its own just before
      // or just after step i.
      const bool serial = o_.interrupt && o_.interrupt->during == i;
      if (serial && o_.interrupt->timing == Timing::Before) PlaySerial(*o_.interrupt);
      if (!out_.trap && !out_.stopped) PlayStep(i);
      if (serial && o_.interrupt->timing == Timing::After && !out_.trap && !out_.stopped) PlaySerial(*o_.interrupt);
      KeepState(i);
      if (o_.states) out_.states.push_back(ReadState());
    }
  }

  // What the play leaves: the watch's log when the options verify, the trace and the state
  // at the end; the process that was current before Begin made current again.
  void Finish() {
    if (watch_) {
      WatchLog log = watch_->Take();
      if (o_.verify) out_.watch = std::move(log);
    }
    out_.trace = trace_->calls();
    out_.state = ReadState();
    m_.BoundSteps(platform::Machine::kNoStepBound);
    modules::SetForeignStep(std::nullopt);
    m_.SwitchTo(*previous_);
  }

  [[nodiscard]] std::size_t Next() const { return next_; }

  // The player's host side between two steps, and each module's: what PutBack needs to play
  // on from there again as if from there the first time.
  struct Kept {
    std::vector<NetworkModule::Kept> modules;
    std::vector<AnswerCounts> counts;
    std::unordered_map<uint16_t, uint16_t> codeOwner;
    std::optional<std::size_t> loading;
    std::optional<uint16_t> loadingCs;
    std::vector<uint8_t> life;
    std::vector<std::optional<std::size_t>> slotOwner;
    bool program = false;
    std::size_t next = 0;
    CallTrace::Kept trace;
    std::optional<LentWatch::Kept> watch;
  };
  [[nodiscard]] Kept Keep() const {
    Kept k;
    for (const auto& m : mods_) k.modules.push_back(m->Keep());
    for (const auto& c : counts_) k.counts.push_back(*c);
    k.codeOwner = codeOwner_;
    k.loading = loading_;
    k.loadingCs = loadingCs_;
    for (const Life l : state_) k.life.push_back(static_cast<uint8_t>(l));
    k.slotOwner = slotOwner_;
    k.program = program_ != nullptr;
    k.next = next_;
    k.trace = trace_->Keep();
    if (watch_) k.watch = watch_->Keep();
    return k;
  }
  // Puts the host side back; the machine and the kernel are put back beside it. A program
  // made since goes (its process goes with the machine's restore).
  void PutBack(const Kept& k) {
    for (std::size_t i = 0; i < mods_.size(); ++i) mods_[i]->Restore(k.modules[i]);
    for (std::size_t i = 0; i < counts_.size(); ++i) *counts_[i] = k.counts[i];
    codeOwner_ = k.codeOwner;
    loading_ = k.loading;
    loadingCs_ = k.loadingCs;
    for (std::size_t i = 0; i < state_.size(); ++i) state_[i] = static_cast<Life>(k.life[i]);
    slotOwner_ = k.slotOwner;
    if (!k.program) program_.reset();
    current_ = nullptr;
    thenDepth_ = 0;
    std::fill(upward_.begin(), upward_.end(), 0);
    thenStopped_ = false;
    next_ = k.next;
    trace_->Restore(k.trace);
    if (watch_ && k.watch) watch_->Restore(*k.watch);
  }

 private:
  // Unloaded: the machine could not load the module (no memory or selector left for it).
  enum class Life : uint8_t { Waiting, Loading, Installed, Gone, Unloaded };

  static modules::ModuleDescription Describe(const ScenarioModule& sm, std::size_t i) {
    modules::ModuleDescription d = sm.IsMac() ? modules::Mac(sm.name)
                                              : modules::Protocol(sm.name, sm.level, {});
    char device[16];
    // NET0001$ to NET9999$ (a scenario has no more modules): each module a device of its own.
    std::snprintf(device, sizeof device, "NET%04u$", static_cast<unsigned>(i + 1));
    d.deviceName = device;
    d.level = sm.level;
    d.bindings = sm.bindings;
    d.interfaceFlags = sm.interfaceFlags;
    d.hasLowerDispatch = sm.lowerDispatch;
    d.serviceFlags = sm.serviceFlags;
    d.macStatus = sm.macStatus;
    for (std::size_t e = 0; e < interface::kEntryKinds; ++e)
      if (!sm.answers[e].empty()) d.answers.dispatch[e] = sm.answers[e].front();
    if (!sm.bindAnswers.empty()) d.answers.bind = sm.bindAnswers.front();
    if (!sm.initiateBindAnswers.empty()) d.answers.initiateBind = sm.initiateBindAnswers.front();
    d.answers.leaveIndicateZero = sm.leaveIndicateZero;
    d.failsInitialization = sm.failInit;
    return d;
  }

  // How the failures of a module of a kind's code name it: "KNOT (a module of kind GANNET,
  // libknot.so)".
  static std::string ForeignWho(const ScenarioModule& sm, const modules::ModuleKinds* kinds) {
    const modules::ModuleKinds::Kind* kind = kinds ? kinds->Find(sm.kind) : nullptr;
    return sm.Key() + " (a module of kind " + sm.kind +
           (kind && !kind->library.empty() ? ", " + kind->library : std::string()) + ")";
  }

  // The code of a module of a kind, made by the kind's factory.
  static std::unique_ptr<modules::ModuleCode> MakeCode(const ScenarioModule& sm,
                                                       const modules::ModuleKinds* kinds,
                                                       std::size_t i, const std::string& who) {
    const modules::ModuleKinds::Kind* kind = kinds ? kinds->Find(sm.kind) : nullptr;
    const std::string place = "modules[" + std::to_string(i) + "]";
    if (kind == nullptr) throw std::invalid_argument(place + ".kind: no kind " + sm.kind + " is given");
    // The config is the kit's to check, with the scenario's place; the factory is the kind's code.
    const modules::ModuleArguments arguments{sm.name, sm.level, sm.bindings, kind->Configured(sm.config)};
    std::unique_ptr<modules::ModuleCode> code =
        modules::RunForeign(who, "its kind's factory", [&] { return kind->factory(arguments); });
    if (!code) throw std::invalid_argument(place + ".kind: kind " + sm.kind + " made no module");
    return code;
  }

  [[nodiscard]] Rec<ManagerData> Data() const { return Rec<ManagerData>{FarPtr{0, managerDs_}}; }
  [[nodiscard]] Rec<registry::ModuleRegistry> Registry() const { return Data().Sub(ManagerData::registry); }
  [[nodiscard]] uint16_t ModuleCount() const {
    return PeekField(m_, Registry(), registry::ModuleRegistry::moduleCount).value_or(0);
  }

  // The module whose code segment a selector is: a module that is kept, or the one that is
  // loading, found by its device name as the platform registered it. Asked for every call
  // the trace sees, so it looks in an index, never through all modules.
  std::optional<uint16_t> ModuleOfCode(uint16_t cs) {
    if (const auto kept = codeOwner_.find(cs); kept != codeOwner_.end()) return kept->second;
    // The program's own code runs with CS null, in its own process.
    if (program_ && (cs & 0xFFFC) == 0 && &m_.CurrentContext() == &program_->context())
      return static_cast<uint16_t>(s_.Program());
    if (!loading_) return std::nullopt;
    if (!loadingCs_)
      if (const platform::DeviceInfo* d = k_.FindDevice(mods_[*loading_]->description().deviceName))
        loadingCs_ = d->cs.raw;
    if (loadingCs_ == cs) return static_cast<uint16_t>(*loading_);
    return std::nullopt;
  }

  // Why a step cannot be played: a module it names could not be loaded, or its own code
  // failed its initialization (the checks of the scenario keep steps from a module that is
  // scripted to fail).
  std::optional<std::string> Unloaded(const ScenarioStep& st) const {
    if (st.byProgram || st.action == Action::FailNext) return std::nullopt;
    for (const std::optional<std::size_t> m : {std::optional(st.module), st.protocol}) {
      if (m && state_[*m] == Life::Unloaded)
        return "module " + s_.modules[*m].Key() + " is not loaded (the machine could not load it)";
      if (m && state_[*m] == Life::Gone)
        return "module " + s_.modules[*m].Key() + " failed its initialization and is gone";
    }
    return std::nullopt;
  }

  // A module's own ID, as the manager wrote it into its table.
  uint16_t OwnId(std::size_t i) const {
    return PeekField(m_, mods_[i]->Table(), ModuleCharacteristics::moduleId).value_or(0);
  }

  void PlayStep(std::size_t i) {
    const ScenarioStep& st = s_.steps[i];
    StepResult& r = out_.results[i];
    if (st.action == Action::Interrupt) return;  // played inside its `during` step
    if (st.action == Action::FailNext) {
      k_.FailAt(st.service, 1);
      return;
    }
    current_ = &r;
    thenStopped_ = false;

    // An interrupt that arrives during this step is armed before its first step.
    const std::optional<std::size_t> during = s_.InterruptDuring(i);
    const std::size_t interrupt = during.value_or(0);
    if (during) out_.results[interrupt].delivered = false;
    if (const auto why = Unloaded(st)) {
      r.error = *why;
      return;
    }
    bool armed = false;
    bool delivered = false;
    const InterruptAt* extra =
        o_.interrupt && o_.interrupt->during == i && o_.interrupt->timing == Timing::During ? &*o_.interrupt : nullptr;
    if (extra) {
      out_.arrived.assign(extra->nested ? 2 : 1, StepResult{});
      for (std::size_t n = 0; n < out_.arrived.size(); ++n) {
        const ScenarioStep& call = n == 0 ? extra->arriving.call : extra->nested->call;
        out_.arrived[n].step = i;
        out_.arrived[n].action = call.action;
        out_.arrived[n].module = call.module;
      }
      ArmArriving(extra->arriving, out_.arrived[0], m_.Steps() + extra->arriving.k, extra->nested ? &*extra->nested : nullptr,
                  extra->nested ? &out_.arrived[1] : nullptr, delivered);
      armed = true;
    } else if (during) {
      const ScenarioStep& is = s_.steps[interrupt];
      const auto given = o_.beforeStep.find(interrupt);
      const uint64_t k = given != o_.beforeStep.end() ? given->second : is.beforeStep;
      StepResult& ir = out_.results[interrupt];
      if (const auto why = Unloaded(is.inner.front())) {
        ir.error = *why;
      } else if (k != 0) {
        ArmArriving(ArrivingCall{is.inner.front(), k, interrupt}, ir, m_.Steps() + k, nullptr, nullptr, delivered);
        armed = true;
      }
    }

    const uint64_t before = m_.Steps();
    Guarded(r, [&] {
      if (IsManagerRequest(st.action)) {
        ManagerRequest(st, r);
      } else if (IsProtocolCall(st.action)) {
        ProtocolCall(st, r);
      } else {
        MacCall(st, r);
      }
    });
    r.steps = m_.Steps() - before;
    if (armed) {
      m_.DisarmInterrupt();
      // The MAC's own interrupt handling, which the bench's stood in for during the step.
      const std::size_t mac = extra ? extra->arriving.call.module : s_.steps[interrupt].module;
      mods_[mac]->OnInterrupt(std::move(ownInterrupt_));
      if (!extra && !delivered) out_.results[interrupt].error.reset();
    }
  }

  // Arms a MAC's call to arrive before machine step `at`, with `nested` (a call of the same
  // MAC) armed in its handling, where given.
  void ArmArriving(const ArrivingCall& a, StepResult& r, uint64_t at, const ArrivingCall* nested,
                   StepResult* nestedResult, bool& delivered) {
    r.delivered = false;
    if (nestedResult) nestedResult->delivered = false;
    NetworkModule& mac = *mods_[a.call.module];
    const Timing how = o_.interrupt ? o_.interrupt->nestedTiming : Timing::During;
    // The MAC's own handling, put back when the step ends; it handles the scenario's interrupt
    // steps of a MAC whose code has one.
    ownInterrupt_ = mac.interruptHook();
    const NetworkModule::InterruptHook own = a.step ? ownInterrupt_ : NetworkModule::InterruptHook{};
    mac.OnInterrupt([this, a, &r, nested, nestedResult, &delivered, &mac, how, own](Machine&) {
      if (r.delivered.value_or(false)) {  // the nested call, inside the first one's handling
        if (nestedResult && !nestedResult->delivered.value_or(false)) Arrive(nested->call, *nestedResult, true);
        return;
      }
      delivered = true;
      if (nested && how == Timing::Before) Arrive(nested->call, *nestedResult, true);
      if (nested && how == Timing::During) {
        m_.Sti();
        m_.ArmInterrupt(m_.Steps() + nested->k, mac.InterruptEntry());
      }
      Arrive(a.call, r, false, own ? &own : nullptr);
      if (nested && how == Timing::During) m_.DisarmInterrupt();
      if (nested && how == Timing::After) Arrive(nested->call, *nestedResult, true);
    });
    m_.ArmInterrupt(at, mac.InterruptEntry());
  }

  // A MAC's call arriving as an interrupt, played from its handler; `nested`: inside the
  // handling of another call of the same MAC, whose indication may have left the MAC's
  // indications off. A call made while others of the MAC's are under way offers a byte of
  // its own (MacCall). With `own`, the scenario's interrupt is handled by the MAC's own code,
  // its hook, which decides what the MAC makes: of it only that nothing is bound is known.
  void Arrive(const ScenarioStep& call, StepResult& r, bool nested = false,
              const NetworkModule::InterruptHook* own = nullptr) {
    r.delivered = true;
    if (o_.skipUnplayable) {
      auto why = own ? Unbound(call) : Unplayable(call);
      if (!why && !own && nested && IsIndicationCall(call) && Peek8(m_, mods_[call.module]->IndicateByte()) == 0)
        why = "the indications of " + s_.modules[call.module].Key() + " are off (the indication it interrupted left its byte 0)";
      if (why) {
        r.skipped = std::move(why);
        return;
      }
    }
    const uint64_t start = m_.Steps();
    StepResult* const interrupted = current_;
    current_ = &r;
    try {
      if (own) {
        (*own)(m_);
      } else {
        MacCall(call, r);
      }
    } catch (const std::logic_error& e) {
      r.error = e.what();
    }
    current_ = interrupted;
    r.steps = m_.Steps() - start;
  }

  // A MAC's call played as a step of its own, just before or just after a step.
  void PlaySerial(const InterruptAt& a) {
    out_.arrived.assign(1, StepResult{});
    StepResult& r = out_.arrived[0];
    r.step = a.during;
    r.action = a.arriving.call.action;
    r.module = a.arriving.call.module;
    r.delivered = true;
    if (o_.skipUnplayable)
      if (auto why = Unplayable(a.arriving.call)) {
        r.skipped = std::move(why);
        return;
      }
    current_ = &r;
    const uint64_t start = m_.Steps();
    NetworkModule& mac = *mods_[a.arriving.call.module];
    Guarded(r, [&] {
      // The scenario's interrupt of a MAC with handling of its own: its handler, called.
      if (a.arriving.step && mac.interruptHook()) {
        (void)m_.Call(mac.InterruptEntry());
      } else {
        MacCall(a.arriving.call, r);
      }
    });
    r.steps = m_.Steps() - start;
    current_ = nullptr;
  }

  // The work of a step, under the bound on its steps: a fault of the machine ends the play as
  // a trap; the bound reached, or code not ours that failed, stops it at the step; an action
  // that cannot be made is the step's error.
  template <typename F>
  void Guarded(StepResult& r, F&& work) {
    m_.BoundSteps(m_.Steps() + o_.maxSteps);
    try {
      work();
    } catch (const platform::ProtectionFault& f) {
      r.error = inspect::FaultText(f);
      out_.trap = r.error;
    } catch (const platform::UnbalancedCall& f) {
      r.error = f.what();
      out_.trap = f.what();
    } catch (const platform::StepBoundReached&) {
      Stop(r, StepBoundText());
    } catch (const modules::ForeignCodeError& e) {
      Stop(r, e.what());
    } catch (const std::logic_error& e) {
      r.error = e.what();
    }
    m_.BoundSteps(platform::Machine::kNoStepBound);
  }

  // A step that cannot go on: its error, and no step after it is played.
  void Stop(StepResult& r, const std::string& why) {
    r.error = why;
    out_.stopped = why;
  }
  // The step went beyond the bound, inside the call traced last that had not returned.
  std::string StepBoundText() const {
    std::string out = "it went on beyond " + std::to_string(o_.maxSteps) +
                      " indivisible steps, the bound of one step (--max-steps)";
    const std::vector<TracedCall>& calls = trace_->calls();
    for (auto c = calls.rbegin(); c != calls.rend(); ++c)
      if (c->unwound && c->to.kind == Party::Kind::Module) {
        out += ", in " + out_.moduleNames.at(c->to.index) + "'s " + c->entry;
        break;
      }
    return out;
  }

  // A frame or a status other than the interrupt status: what a MAC does not make while its
  // indications are off.
  static bool IsIndicationCall(const ScenarioStep& call) {
    return call.action == Action::ReceiveLookahead || call.action == Action::ReceiveChain ||
           (call.action == Action::Status && call.opcode != interface::status_indication::kInterruptStatus);
  }

  // Nothing is bound to the MAC of the call yet.
  std::optional<std::string> Unbound(const ScenarioStep& call) const {
    const NetworkModule& mac = *mods_[call.module];
    if (state_[call.module] != Life::Installed ||
        PeekField(m_, mac.Data(), modules::ModuleData::upperTable).value_or(FarPtr{}).IsNull())
      return "nothing is bound to " + s_.modules[call.module].Key() + " yet";
    return std::nullopt;
  }

  // Why a MAC cannot make a call now: nothing bound to it, or its indications are off (as
  // the calls so far leave them) and the call is an indication other than the interrupt
  // status.
  std::optional<std::string> Unplayable(const ScenarioStep& call) const {
    if (auto why = Unbound(call)) return why;
    const std::string& name = s_.modules[call.module].Key();
    if (!IsIndicationCall(call) || !trace_) return std::nullopt;
    const Party me{Party::Kind::Module, static_cast<uint16_t>(call.module)};
    bool off = false;
    for (const TracedCall& c : trace_->calls()) {
      if (!c.kind) continue;
      if (c.to == me) {
        if (c.kind == EntryKind::IndicationOff) off = true;
        if (c.kind == EntryKind::IndicationOn) off = false;
        if (c.kind == EntryKind::Request && c.Word("opcode") == interface::request::kResetMac) off = false;
      }
      if (c.from == me && c.to.kind != Party::Kind::Module && c.indicateLeft == 0 && c.result && !c.unwound &&
          (c.kind == EntryKind::ReceiveLookahead || c.kind == EntryKind::ReceiveChain || c.kind == EntryKind::Status))
        off = true;
    }
    if (off) return "the indications of " + name + " are off";
    return std::nullopt;
  }

  void ManagerRequest(const ScenarioStep& st, StepResult& r) {
    if (st.byProgram) {
      ProgramRequest(st, r);
      return;
    }
    NetworkModule& mod = *mods_[st.module];
    const uint16_t countBefore = ModuleCount();
    modules::RequestReply reply;
    switch (st.action) {
      case Action::Register:
        if (state_[st.module] == Life::Waiting) {
          state_[st.module] = Life::Loading;
          loading_ = st.module;
          loadingCs_.reset();
          auto notLoaded = [&] {
            loading_.reset();
            state_[st.module] = Life::Unloaded;
          };
          try {
            mod.Load(k_);
          } catch (const platform::ProtectionFault&) {  // a fault of the machine ends the play
            notLoaded();
            throw;
          } catch (const platform::UnbalancedCall&) {
            notLoaded();
            throw;
          } catch (const std::exception& e) {
            // The loader found no memory or selector for the module's segments, before any
            // of it ran.
            notLoaded();
            r.error = std::string("the machine could not load the module: ") + e.what();
            return;
          }
          loading_.reset();
          const bool kept = mod.driver().installed;
          state_[st.module] = kept ? Life::Installed : Life::Gone;
          if (kept) codeOwner_.emplace(mod.CodeSelector(), static_cast<uint16_t>(st.module));
          out_.moduleTables[st.module] = mod.Characteristics();
          r.installed = kept;
          const modules::InitReport& init = mod.init();
          // Its own code ended the initialization before it registered: nothing was sent.
          if (!init.registering) return;
          reply.openResult = init.openResult;
          reply.ioctlResult = init.ioctlResult;
          if (init.registrationStatus != modules::kNotRegistered) reply.status = init.registrationStatus;
        } else {
          reply = mod.SendRequest(m_, interface::opcode::kRegisterModule, mod.Characteristics(),
                                  mod.BindingListTable());
          r.installed = true;
        }
        break;
      default:
        // The other requests: their opcode, and what the block carries beside it.
        reply = mod.SendRequest(m_, RowOf(st.action).opcode,
                                st.action == Action::BindAndStart && st.failingModules
                                    ? mod.FailingModulesBuffer()
                                    : FarPtr{},
                                {}, st.action == Action::GetNextMac ? st.after : uint16_t{0});
        break;
    }
    if (!reply.status) {
      r.error = reply.openResult != 0
                    ? "DosOpen of QUILLOR$ returned " + std::to_string(reply.openResult)
                    : "DosDevIOCtl returned " + std::to_string(reply.ioctlResult);
      return;
    }
    r.status = reply.status;
    const uint16_t countAfter = ModuleCount();
    if (st.action == Action::Register) {
      if (countAfter == countBefore + 1 && countAfter <= registry::kSlotCount)
        slotOwner_[countAfter] = st.module;
      r.moduleId = state_[st.module] == Life::Installed
                       ? OwnId(st.module)
                       : (countAfter == countBefore + 1 ? countAfter : 0);
    } else if (st.action == Action::BindAndStart && st.failingModules) {
      const Rec<interface::FailingModules> buffer{mod.FailingModulesBuffer()};
      r.upperName = PeekName(m_, buffer, interface::FailingModules::upperName);
      r.lowerName = PeekName(m_, buffer, interface::FailingModules::lowerName);
    } else if (st.action == Action::GetManagerInfo || st.action == Action::GetNextMac) {
      r.pointer1Null = reply.pointer1.IsNull();
      r.word1 = reply.word1;
      if (st.action == Action::GetNextMac && reply.word1 != 0 && reply.word1 <= registry::kSlotCount)
        r.mac = slotOwner_[reply.word1];
    }
  }

  // A request of the program's, which is no module: from its own process and memory.
  void ProgramRequest(const ScenarioStep& st, StepResult& r) {
    if (!program_) {
      try {
        program_ = std::make_unique<ScenarioProgram>(k_);
      } catch (const platform::ProtectionFault&) {  // a fault of the machine ends the play
        throw;
      } catch (const std::exception& e) {
        // No memory or selector left for its process, before any of its code ran.
        r.error = std::string("the machine could not make the program's process: ") + e.what();
        return;
      }
    }
    ScenarioProgram& prog = *program_;
    modules::RequestReply reply;
    if (!IsManagerRequest(st.action)) return;
    // A program has no table to register: its register sends the opcode alone.
    const bool buffer = st.action == Action::BindAndStart && st.failingModules;
    if (buffer) prog.MarkFailingModules();
    reply = prog.Send(RowOf(st.action).opcode, buffer ? prog.FailingModulesBuffer() : FarPtr{}, {},
                      st.action == Action::GetNextMac ? st.after : uint16_t{0});
    if (!reply.status) {
      r.error = reply.openResult != 0 ? "DosOpen of QUILLOR$ returned " + std::to_string(reply.openResult)
                                      : "DosDevIOCtl returned " + std::to_string(reply.ioctlResult);
      return;
    }
    r.status = reply.status;
    if (st.action == Action::BindAndStart && st.failingModules) {
      r.upperName = prog.UpperName();
      r.lowerName = prog.LowerName();
    } else if (st.action == Action::GetManagerInfo || st.action == Action::GetNextMac) {
      r.pointer1Null = reply.pointer1.IsNull();
      r.word1 = reply.word1;
      if (st.action == Action::GetNextMac && reply.word1 != 0 && reply.word1 <= registry::kSlotCount)
        r.mac = slotOwner_[reply.word1];
    }
  }

  // An action of a rule's `then`, made by the module from inside its entry. One that cannot
  // be made (a protocol bound to nothing) or that would nest beyond kMaxThenDepth is not
  // made, nor any later one of the step; the step's result tells where.
  void Then(const ScenarioStep& action, const std::string& place) {
    if (thenStopped_ || !current_) return;
    auto refuse = [&](const std::string& why) {
      if (!current_->error) current_->error = place + " was not made: " + why;
      thenStopped_ = true;
    };
    if (thenDepth_ >= kMaxThenDepth) {
      refuse(std::to_string(kMaxThenDepth) +
             " actions from inside entries were under way, each reached from the one before, the most "
             "there may be (rules whose actions reach one another's entries end there)");
      return;
    }
    struct Nested {
      std::size_t& depth;
      explicit Nested(std::size_t& d) : depth(d) { ++depth; }
      ~Nested() { --depth; }
      Nested(const Nested&) = delete;
      Nested& operator=(const Nested&) = delete;
    } nested(thenDepth_);
    StepResult made;
    try {
      if (IsProtocolCall(action.action)) {
        ProtocolCall(action, made);
      } else {
        MacCall(action, made);
      }
    } catch (const std::logic_error& e) {
      refuse(e.what());
    }
  }

  // The state after step i, kept where a fact of the step (or of the interrupt that arrived
  // in it) asks for it.
  // The registry and the vectors are of a fixed size; the modules, as many as the scenario
  // has, are read only where the fact names them.
  void KeepState(std::size_t i) {
    auto keep = [&](std::size_t k) {
      const std::shared_ptr<const StepFacts>& f = s_.steps[k].expect;
      if (!f || !f->state) return;
      const std::vector<std::string>& keys = f->state->keys;
      out_.stateAfter[k] = ReadState(std::find(keys.begin(), keys.end(), "modules") != keys.end());
    };
    if (s_.steps[i].action != Action::Interrupt) keep(i);
    if (const auto in = s_.InterruptDuring(i)) keep(*in);
  }

  // The module's descriptor (its bench area's) made to name one buffer, its own, of `length`
  // bytes, as its code fills it before the call: host-side, taking no step.
  FarPtr Describing(const NetworkModule& mod, uint16_t length) {
    const platform::Rec<interface::BufferDescriptor> d = mod.Bench().Sub(modules::BenchArea::descriptor);
    const platform::Rec<interface::BufferEntry> e = d.Elem(interface::BufferDescriptor::buffers, 0);
    Put(d.Addr(interface::BufferDescriptor::count), 1);
    Put(e.Addr(interface::BufferEntry::length), length);
    Put(e.Addr(interface::BufferEntry::pointer), mod.BenchBuffer().offset);
    Put(e.Addr(interface::BufferEntry::pointer) + 2, mod.BenchBuffer().selector);
    return d.ptr;
  }
  // A word written as a debugger writes it, through the descriptor, with no step.
  void Put(FarPtr p, uint16_t v) {
    const auto d = m_.DescriptorOf(platform::Selector{p.selector});
    const uint8_t bytes[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    if (d && d->present && uint32_t{p.offset} + 1 <= d->limit) m_.PhysWrite(d->base + p.offset, bytes, 2);
  }

  void ProtocolCall(const ScenarioStep& st, StepResult& r) {
    NetworkModule& p = *mods_[st.module];
    const uint16_t id = st.protocolId.value_or(OwnId(st.module));
    const FarPtr copied = p.Data().Addr(modules::ModuleData::action);
    NetworkModule::LowerResult got;
    switch (st.action) {
      case Action::Request:
        got = p.CallLower(m_, EntryKind::Request, id, st.handle, st.param1, FarPtr{}, st.opcode);
        break;
      case Action::TransmitChain:
        got = p.CallLower(m_, EntryKind::TransmitChain, id, st.handle, Describing(p, st.frameSize));
        break;
      case Action::TransferData:
        got = p.CallLower(m_, EntryKind::TransferData, copied, st.frameOffset, Describing(p, st.length));
        break;
      case Action::ReceiveRelease:
        got = p.CallLower(m_, EntryKind::ReceiveRelease, st.handle);
        break;
      case Action::IndicationOff:
        got = p.CallLower(m_, EntryKind::IndicationOff);
        break;
      case Action::IndicationOn:
        got = p.CallLower(m_, EntryKind::IndicationOn);
        break;
      default:
        return;
    }
    r.status = got.status;
    r.interruptsOnReturn = got.interruptsOnReturn;
  }

  // The MAC sets its indicate byte to 0xFF and calls the module that bound to it; a call
  // made while others of the MAC's are under way (an interrupt in its own indication, an
  // action from inside an entry) offers a byte of its own, one for each depth. A frame lies in
  // the MAC's own buffer: its lookahead is the buffer's first bytesAvailable bytes, a chain
  // the MAC's descriptor of one buffer of frameSize bytes.
  void MacCall(const ScenarioStep& st, StepResult& r) {
    NetworkModule& mac = *mods_[st.module];
    struct Under {
      std::size_t& depth;
      explicit Under(std::size_t& d) : depth(d) { ++depth; }
      ~Under() { --depth; }
      Under(const Under&) = delete;
      Under& operator=(const Under&) = delete;
    } under(upward_[st.module]);
    const FarPtr indicate = mac.IndicateByte(upward_[st.module] - 1);
    const FarPtr buffer = mac.BenchBuffer();
    const FarPtr chain = Describing(mac, st.frameSize);
    const uint16_t macId = st.macId.value_or(OwnId(st.module));
    const uint16_t protocolId =
        st.protocolId.value_or(st.protocol ? OwnId(*st.protocol) : uint16_t{0});
    m_.Write8(indicate, 0xFF);
    if (IsIndicationAction(st.action)) r.vectorOffCount = VectorOffCount(mac);
    uint16_t status = 0;
    switch (st.action) {
      case Action::ReceiveLookahead:
        status = mac.CallUpper(m_, EntryKind::ReceiveLookahead, macId, st.frameSize,
                               st.bytesAvailable, buffer, indicate);
        break;
      case Action::ReceiveChain:
        status = mac.CallUpper(m_, EntryKind::ReceiveChain, macId, st.frameSize, st.handle, chain,
                               indicate);
        break;
      case Action::Status:
        status = mac.CallUpper(m_, EntryKind::Status, macId, st.param1, indicate, st.opcode);
        break;
      case Action::IndicationComplete:
        status = mac.CallUpper(m_, EntryKind::IndicationComplete, macId);
        break;
      case Action::RequestConfirm:
        status = mac.CallUpper(m_, EntryKind::RequestConfirm, protocolId, macId, st.handle,
                               st.status, st.opcode);
        break;
      case Action::TransmitConfirm:
        status =
            mac.CallUpper(m_, EntryKind::TransmitConfirm, protocolId, macId, st.handle, st.status);
        break;
      default:
        return;
    }
    r.status = status;
    r.macIndicate = Peek8(m_, indicate);
  }

  static bool IsIndicationAction(Action a) {
    return a == Action::ReceiveLookahead || a == Action::ReceiveChain || a == Action::Status;
  }

  // The indication-off count of the vector bound to a MAC, none when no vector is.
  [[nodiscard]] std::optional<uint16_t> VectorOffCount(const NetworkModule& mac) const {
    const auto upper = PeekField(m_, mac.Data(), modules::ModuleData::upperTable);
    const auto owner = upper ? out_.TableOwner(*upper) : std::nullopt;
    if (!owner || owner->kind != Party::Kind::Vector) return std::nullopt;
    const Rec<vector::VectorRecord> rec =
        Data().Sub(ManagerData::vectors).Elem(vector::VectorState::records, owner->index);
    return PeekField(m_, rec, vector::VectorRecord::indicationOffCount);
  }

  [[nodiscard]] SystemState ReadState(bool withModules = true) const {
    SystemState st = ReadManagerState(m_, managerDs_, [this](uint16_t id) { return slotOwner_[id]; });
    for (std::size_t i = 0; i < mods_.size() && withModules; ++i) {
      ModuleState v;
      v.loaded = state_[i] != Life::Waiting;
      v.installed = state_[i] == Life::Installed;
      for (uint16_t n = 1; n < slotOwner_.size() && !v.installed; ++n)
        if (slotOwner_[n] == i) v.moduleId = n;
      if (v.installed) {
        v.moduleId = OwnId(i);
        const Rec<modules::ModuleData> d = mods_[i]->Data();
        if (const auto p = PeekField(m_, d, modules::ModuleData::lowerTable)) v.boundTo = out_.TableOwner(*p);
        if (const auto p = PeekField(m_, d, modules::ModuleData::upperTable)) v.boundBy = out_.TableOwner(*p);
      }
      st.modules.push_back(v);
    }
    return st;
  }

  const Scenario& s_;
  const PlayOptions& o_;
  Played& out_;
  Machine& m_;
  platform::Kernel& k_;
  uint16_t managerCs_, managerDs_;
  std::vector<std::unique_ptr<NetworkModule>> mods_;
  // The code of each module of a kind (none for a scripted one); it goes before the modules.
  std::vector<std::unique_ptr<modules::ModuleCode>> codes_;
  std::unordered_map<uint16_t, uint16_t> codeOwner_;  // a kept module's code selector -> it
  std::optional<std::size_t> loading_;  // the module whose register step is loading it
  std::optional<uint16_t> loadingCs_;   // its code selector, once the platform mapped it
  std::vector<Life> state_;
  std::vector<std::optional<std::size_t>> slotOwner_;  // by slot number
  std::unique_ptr<ScenarioProgram> program_;  // made when its first request comes
  StepResult* current_ = nullptr;  // the result of the step (or interrupt) being played
  std::size_t thenDepth_ = 0;      // actions of `then` under way
  std::vector<std::size_t> upward_;  // each MAC's upward calls under way
  // The interrupt handling of the MAC whose handler the bench's stands in for in this step.
  NetworkModule::InterruptHook ownInterrupt_;
  bool thenStopped_ = false;       // one was refused: no more are made in this step
  std::vector<std::shared_ptr<AnswerCounts>> counts_;  // of each module's scripted answers
  platform::Context* previous_ = nullptr;  // current before Begin
  std::size_t next_ = 0;                   // the step to play next
  std::optional<CallTrace> trace_;
  std::optional<LentWatch> watch_;         // destroyed first: it stands in front of the trace
};

}  // namespace

SystemState ReadManagerState(const Machine& m, uint16_t managerDs, const ModuleOfSlot& moduleOfSlot) {
  SystemState st;
  const Rec<ManagerData> data{FarPtr{0, managerDs}};
  const Rec<registry::ModuleRegistry> reg = data.Sub(ManagerData::registry);
  st.moduleCount = PeekField(m, reg, registry::ModuleRegistry::moduleCount).value_or(0);
  st.highestLevel = PeekField(m, reg, registry::ModuleRegistry::highestLevel).value_or(0);
  st.started = PeekField(m, data.Sub(ManagerData::engine), registry::EngineState::started).value_or(0) != 0;
  for (uint16_t n = 1; n <= st.moduleCount && n <= registry::kSlotCount; ++n) {
    const Rec<registry::ModuleSlot> slot = reg.Elem(registry::ModuleRegistry::slots, n - 1);
    SlotView v;
    v.slot = n;
    if (moduleOfSlot) v.module = moduleOfSlot(n);
    v.level = PeekField(m, slot, registry::ModuleSlot::level).value_or(0);
    v.binderCount = PeekField(m, slot, registry::ModuleSlot::binderCount).value_or(0);
    v.vectorIndex = PeekField(m, slot, registry::ModuleSlot::vectorIndex).value_or(0);
    v.characteristics = PeekField(m, slot, registry::ModuleSlot::characteristics).value_or(FarPtr{});
    v.bindingList = PeekField(m, slot, registry::ModuleSlot::bindingList).value_or(FarPtr{});
    v.tableName = PeekName(m, Rec<ModuleCharacteristics>{v.characteristics}, ModuleCharacteristics::moduleName);
    st.slots.push_back(std::move(v));
  }
  const Rec<vector::VectorState> vs = data.Sub(ManagerData::vectors);
  st.vectorCount = PeekField(m, vs, vector::VectorState::vectorCount).value_or(0);
  st.vectors = ReadVectors(m, managerDs, moduleOfSlot);
  return st;
}

std::vector<VectorView> ReadVectors(const Machine& m, uint16_t managerDs,
                                    const ModuleOfSlot& moduleOfSlot) {
  std::vector<VectorView> out;
  const Rec<vector::VectorState> vs = Rec<ManagerData>{FarPtr{0, managerDs}}.Sub(ManagerData::vectors);
  const uint32_t count = PeekField(m, vs, vector::VectorState::vectorCount).value_or(0);
  for (uint16_t i = 0; i < count && i < interface::kVectorCount; ++i) {
    const Rec<vector::VectorRecord> rec = vs.Elem(vector::VectorState::records, i);
    VectorView v;
    v.index = i;
    v.macSlot = PeekField(m, rec.Sub(vector::VectorRecord::characteristics), ModuleCharacteristics::moduleId);
    v.macBindStatus = PeekField(m, rec, vector::VectorRecord::macBindStatus).value_or(0);
    v.indicationOffCount = PeekField(m, rec, vector::VectorRecord::indicationOffCount).value_or(0);
    v.clientCount = PeekField(m, rec, vector::VectorRecord::clientCount).value_or(0);
    for (uint16_t c = 0; c < v.clientCount && c < vector::kMaxClients; ++c) {
      const Rec<vector::VectorClient> client = rec.Elem(vector::VectorRecord::clients, c);
      ClientView cv;
      cv.moduleId = PeekField(m, client, vector::VectorClient::moduleId).value_or(0);
      if (moduleOfSlot && cv.moduleId != 0 && cv.moduleId <= registry::kSlotCount)
        cv.module = moduleOfSlot(cv.moduleId);
      cv.packetFilter = PeekField(m, client, vector::VectorClient::packetFilter).value_or(0);
      cv.indicated = PeekField(m, client, vector::VectorClient::indicated).value_or(0);
      cv.interruptRequested = PeekField(m, client, vector::VectorClient::interruptRequested).value_or(0);
      const FarPtr lower = PeekField(m, client, vector::VectorClient::lowerDispatch).value_or(FarPtr{});
      cv.interfaceFlags = PeekField(m, Rec<interface::LowerDispatch>{lower},
                                    interface::LowerDispatch::InterfaceFlags);
      v.clients.push_back(cv);
    }
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// Plays the scenario on a machine the setup started (and nothing ran on since).
Played PlayOn(const Scenario& scenario, StartedMachine& started, const PlayOptions& options) {
  Played out;
  for (const ScenarioModule& m : scenario.modules) out.moduleNames.push_back(m.Key());
  out.moduleNames.emplace_back(kProgramName);  // Scenario::Program()
  out.boot = started.report();
  out.managerInstalled = out.boot.driver.installed && !out.boot.trap;
  if (out.managerInstalled) {
    // The modules must outlive every use of their routines by the machine: the player goes
    // before the machine does.
    Player player(scenario, started, options, out);
    player.Run();
    if (options.verify) {
      out.warnings = VerifyContract(out, *options.verify);
      out.verified = true;
    }
  }
  out.console = started.kernel().recorder().Console();
  return out;
}

}  // namespace

Played Play(const Scenario& scenario, const BootSetup& setup, const PlayOptions& options) {
  StartedMachine started(setup);
  return PlayOn(scenario, started, options);
}

// ---- a booted machine kept (bench/snapshot.h) ----------------------------------------------

struct KeptBoot::System {
  explicit System(const BootSetup& setup) : started(setup) {}
  StartedMachine started;
  std::shared_ptr<const Machine::Kept> machine;
  platform::Kernel::Kept kernel;
};

KeptBoot::KeptBoot(const BootSetup& setup) : system_(std::make_unique<System>(setup)) {
  system_->kernel = system_->started.kernel().Keep();
  system_->machine = system_->started.machine().Keep();
}

KeptBoot::~KeptBoot() = default;

Played KeptBoot::Play(const Scenario& scenario, const PlayOptions& options) {
  System& y = *system_;
  y.started.machine().Restore(*y.machine);
  y.started.kernel().Restore(y.kernel);
  return PlayOn(scenario, y.started, options);
}

// ---- a played system kept at the start of a step (bench/snapshot.h) ---------------------

struct PlaySnapshot::System {
  System(const Scenario& scenario, const BootSetup& setup, const PlayOptions& base)
      : s(scenario), options(base), started(setup) {}
  Scenario s;
  PlayOptions options;  // of the run under way: the player reads them
  Played out;           // what the run under way has come to
  StartedMachine started;
  std::unique_ptr<Player> player;  // goes before the machine does
  std::size_t from = 0;
  // The kept point.
  Played kept;
  std::shared_ptr<const Machine::Kept> machine;
  platform::Kernel::Kept kernel;
  Player::Kept host;
};

PlaySnapshot::PlaySnapshot(const Scenario& s, const BootSetup& setup, std::size_t from,
                           const PlayOptions& base) {
  if (from > s.steps.size())
    throw std::invalid_argument("a snapshot at step " + std::to_string(from) + " of a scenario of " +
                                std::to_string(s.steps.size()) + " steps");
  system_ = std::make_unique<System>(s, setup, base);
  System& y = *system_;
  y.from = from;
  Played& out = y.out;
  for (const ScenarioModule& m : y.s.modules) out.moduleNames.push_back(m.Key());
  out.moduleNames.emplace_back(kProgramName);
  out.boot = y.started.report();
  out.managerInstalled = out.boot.driver.installed && !out.boot.trap;
  if (out.managerInstalled) {
    // The steps before `from` keep their states, for runs that ask for them; the watch
    // runs for runs that verify.
    y.options.states = true;
    y.player = std::make_unique<Player>(y.s, y.started, y.options, out);
    y.player->Begin(true);
    y.player->PlayThrough(from);
    y.host = y.player->Keep();
    y.kernel = y.started.kernel().Keep();
    y.machine = y.started.machine().Keep();
  }
  y.kept = out;
}

PlaySnapshot::~PlaySnapshot() = default;

std::size_t PlaySnapshot::from() const { return system_->from; }

Played PlaySnapshot::PlayRest(const PlayOptions& options) {
  System& y = *system_;
  if (!y.player) {
    Played p = y.kept;
    p.console = y.started.kernel().recorder().Console();
    return p;
  }
  y.started.machine().Restore(*y.machine);
  y.started.kernel().Restore(y.kernel);
  y.player->PutBack(y.host);
  y.out = y.kept;
  y.options = options;  // behave is read when the player is made, never again
  y.player->PlayThrough(y.s.steps.size());
  y.player->Finish();
  Played p = std::move(y.out);
  if (!options.states) {
    p.stateBefore = SystemState{};
    p.states.clear();
  }
  if (options.verify) {
    p.warnings = VerifyContract(p, *options.verify);
    p.verified = true;
  }
  p.console = y.started.kernel().recorder().Console();
  return p;
}

}  // namespace quillor::bench
