#include "bench/play.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "bench/answers.h"
#include "bench/facts.h"
#include "bench/program.h"
#include "bench/snapshot.h"
#include "driver/data_segment.h"
#include "inspect/peek.h"
#include "machine/record.h"
#include "modules/network_module.h"
#include "registry/registry_state.h"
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
    for (std::size_t i = 0; i < s.modules.size(); ++i) {
      mods_.push_back(std::make_unique<NetworkModule>(Describe(s.modules[i], i)));
      counts_.push_back(ScriptAnswers(*mods_.back(), s.modules[i],
                                      [this](const ScenarioStep& action, const std::string& place) { Then(action, place); }));
    }
    if (o.behave) o.behave(mods_);
    state_.resize(s.modules.size(), Life::Waiting);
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
    for (; next_ < end && !out_.trap; ++next_) {
      trace_->SetStep(next_);
      PlayStep(next_);
      KeepState(next_);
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
    std::optional<IndicateWatch::Kept> watch;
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

  // Why a step cannot be played: a module it names could not be loaded.
  std::optional<std::string> Unloaded(const ScenarioStep& st) const {
    if (st.byProgram || st.action == Action::FailNext) return std::nullopt;
    for (const std::optional<std::size_t> m : {std::optional(st.module), st.protocol})
      if (m && state_[*m] == Life::Unloaded)
        return "module " + s_.modules[*m].Key() + " is not loaded (the machine could not load it)";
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
    if (during) {
      const ScenarioStep& is = s_.steps[interrupt];
      const auto given = o_.beforeStep.find(interrupt);
      const uint64_t k = given != o_.beforeStep.end() ? given->second : is.beforeStep;
      StepResult& ir = out_.results[interrupt];
      if (const auto why = Unloaded(is.inner.front())) {
        ir.error = *why;
      } else if (k != 0) {
        NetworkModule& mac = *mods_[is.module];
        mac.OnInterrupt([this, &is, &ir, &delivered](Machine&) {
          delivered = true;
          ir.delivered = true;
          const uint64_t start = m_.Steps();
          StepResult* const interrupted = current_;
          current_ = &ir;
          try {
            MacCall(is.inner.front(), ir);
          } catch (const std::logic_error& e) {
            ir.error = e.what();
          }
          current_ = interrupted;
          ir.steps = m_.Steps() - start;
        });
        m_.ArmInterrupt(m_.Steps() + k, mac.InterruptEntry());
        armed = true;
      }
    }

    const uint64_t before = m_.Steps();
    try {
      if (IsManagerRequest(st.action)) {
        ManagerRequest(st, r);
      } else if (IsProtocolCall(st.action)) {
        ProtocolCall(st, r);
      } else {
        MacCall(st, r);
      }
    } catch (const platform::ProtectionFault& f) {
      r.error = f.what();
      out_.trap = f.what();
    } catch (const platform::UnbalancedCall& f) {
      r.error = f.what();
      out_.trap = f.what();
    } catch (const std::logic_error& e) {
      r.error = e.what();
    }
    r.steps = m_.Steps() - before;
    if (armed) {
      m_.DisarmInterrupt();
      mods_[s_.steps[interrupt].module]->OnInterrupt({});
      if (!delivered) out_.results[interrupt].error.reset();
    }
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
          reply.openResult = init.openResult;
          reply.ioctlResult = init.ioctlResult;
          if (init.registrationStatus != modules::kNotRegistered) reply.status = init.registrationStatus;
        } else {
          reply = mod.SendRequest(m_, interface::opcode::kRegisterModule, mod.Characteristics(),
                                  mod.BindingListTable());
          r.installed = true;
        }
        break;
      case Action::BindAndStart:
        reply = mod.SendRequest(m_, interface::opcode::kBindAndStart,
                                st.failingModules ? mod.FailingModulesBuffer() : FarPtr{});
        break;
      case Action::GetManagerInfo:
        reply = mod.SendRequest(m_, interface::opcode::kGetManagerInfo);
        break;
      case Action::ReleaseConfigImage:
        reply = mod.SendRequest(m_, interface::opcode::kReleaseConfigImage);
        break;
      case Action::GetNextMac:
        reply = mod.SendRequest(m_, interface::opcode::kGetNextMac, {}, {}, st.after);
        break;
      default:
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
    namespace op = interface::opcode;
    modules::RequestReply reply;
    switch (st.action) {
      case Action::Register:  // a program has no table to register
        reply = prog.Send(op::kRegisterModule);
        break;
      case Action::BindAndStart:
        if (st.failingModules) prog.MarkFailingModules();
        reply = prog.Send(op::kBindAndStart, st.failingModules ? prog.FailingModulesBuffer() : FarPtr{});
        break;
      case Action::GetManagerInfo:
        reply = prog.Send(op::kGetManagerInfo);
        break;
      case Action::ReleaseConfigImage:
        reply = prog.Send(op::kReleaseConfigImage);
        break;
      case Action::GetNextMac:
        reply = prog.Send(op::kGetNextMac, {}, {}, st.after);
        break;
      default:
        return;
    }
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

  void ProtocolCall(const ScenarioStep& st, StepResult& r) {
    NetworkModule& p = *mods_[st.module];
    const uint16_t id = st.protocolId.value_or(OwnId(st.module));
    const uint16_t ds = p.DataSelector();
    const FarPtr buffer{0, ds};
    const FarPtr copied = p.Data().Addr(modules::ModuleData::action);
    NetworkModule::LowerResult got;
    switch (st.action) {
      case Action::Request:
        got = p.CallLower(m_, EntryKind::Request, id, st.handle, st.param1, FarPtr{}, st.opcode);
        break;
      case Action::TransmitChain:
        got = p.CallLower(m_, EntryKind::TransmitChain, id, st.handle, buffer);
        break;
      case Action::TransferData:
        got = p.CallLower(m_, EntryKind::TransferData, copied, st.frameOffset, buffer);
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

  // The MAC sets its indicate byte to 0xFF and calls the module that bound to it.
  void MacCall(const ScenarioStep& st, StepResult& r) {
    NetworkModule& mac = *mods_[st.module];
    const FarPtr indicate = mac.IndicateByte();
    const FarPtr buffer{0, mac.DataSelector()};
    const uint16_t macId = st.macId.value_or(OwnId(st.module));
    const uint16_t protocolId =
        st.protocolId.value_or(st.protocol ? OwnId(*st.protocol) : uint16_t{0});
    m_.Write8(indicate, 0xFF);
    uint16_t status = 0;
    switch (st.action) {
      case Action::ReceiveLookahead:
        status = mac.CallUpper(m_, EntryKind::ReceiveLookahead, macId, st.frameSize,
                               st.bytesAvailable, buffer, indicate);
        break;
      case Action::ReceiveChain:
        status = mac.CallUpper(m_, EntryKind::ReceiveChain, macId, st.frameSize, st.handle, buffer,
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

  [[nodiscard]] SystemState ReadState(bool withModules = true) const {
    SystemState st;
    const Rec<registry::ModuleRegistry> reg = Registry();
    st.moduleCount = ModuleCount();
    st.highestLevel = PeekField(m_, reg, registry::ModuleRegistry::highestLevel).value_or(0);
    st.started = PeekField(m_, Data().Sub(ManagerData::engine), registry::EngineState::started).value_or(0) != 0;
    for (uint16_t n = 1; n <= st.moduleCount && n <= registry::kSlotCount; ++n) {
      const Rec<registry::ModuleSlot> slot = reg.Elem(registry::ModuleRegistry::slots, n - 1);
      SlotView v;
      v.slot = n;
      v.module = slotOwner_[n];
      v.level = PeekField(m_, slot, registry::ModuleSlot::level).value_or(0);
      v.binderCount = PeekField(m_, slot, registry::ModuleSlot::binderCount).value_or(0);
      v.vectorIndex = PeekField(m_, slot, registry::ModuleSlot::vectorIndex).value_or(0);
      v.characteristics = PeekField(m_, slot, registry::ModuleSlot::characteristics).value_or(FarPtr{});
      v.bindingList = PeekField(m_, slot, registry::ModuleSlot::bindingList).value_or(FarPtr{});
      v.tableName = PeekName(m_, Rec<ModuleCharacteristics>{v.characteristics},
                             ModuleCharacteristics::moduleName);
      st.slots.push_back(std::move(v));
    }
    const Rec<vector::VectorState> vs = Data().Sub(ManagerData::vectors);
    st.vectorCount = PeekField(m_, vs, vector::VectorState::vectorCount).value_or(0);
    for (uint16_t i = 0; i < st.vectorCount && i < interface::kVectorCount; ++i) {
      const Rec<vector::VectorRecord> rec = vs.Elem(vector::VectorState::records, i);
      VectorView v;
      v.index = i;
      v.macSlot = PeekField(m_, rec.Sub(vector::VectorRecord::characteristics), ModuleCharacteristics::moduleId);
      v.macBindStatus = PeekField(m_, rec, vector::VectorRecord::macBindStatus).value_or(0);
      v.indicationOffCount = PeekField(m_, rec, vector::VectorRecord::indicationOffCount).value_or(0);
      v.clientCount = PeekField(m_, rec, vector::VectorRecord::clientCount).value_or(0);
      for (uint16_t c = 0; c < v.clientCount && c < vector::kMaxClients; ++c) {
        const Rec<vector::VectorClient> client = rec.Elem(vector::VectorRecord::clients, c);
        ClientView cv;
        cv.moduleId = PeekField(m_, client, vector::VectorClient::moduleId).value_or(0);
        cv.module = cv.moduleId != 0 && cv.moduleId <= registry::kSlotCount ? slotOwner_[cv.moduleId] : std::nullopt;
        cv.packetFilter = PeekField(m_, client, vector::VectorClient::packetFilter).value_or(0);
        cv.indicated = PeekField(m_, client, vector::VectorClient::indicated).value_or(0);
        cv.interruptRequested = PeekField(m_, client, vector::VectorClient::interruptRequested).value_or(0);
        const FarPtr lower = PeekField(m_, client, vector::VectorClient::lowerDispatch).value_or(FarPtr{});
        cv.interfaceFlags = PeekField(m_, Rec<interface::LowerDispatch>{lower},
                                      interface::LowerDispatch::InterfaceFlags);
        v.clients.push_back(cv);
      }
      st.vectors.push_back(std::move(v));
    }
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
  std::unordered_map<uint16_t, uint16_t> codeOwner_;  // a kept module's code selector -> it
  std::optional<std::size_t> loading_;  // the module whose register step is loading it
  std::optional<uint16_t> loadingCs_;   // its code selector, once the platform mapped it
  std::vector<Life> state_;
  std::vector<std::optional<std::size_t>> slotOwner_;  // by slot number
  std::unique_ptr<ScenarioProgram> program_;  // made when its first request comes
  StepResult* current_ = nullptr;  // the result of the step (or interrupt) being played
  std::size_t thenDepth_ = 0;      // actions of `then` under way
  bool thenStopped_ = false;       // one was refused: no more are made in this step
  std::vector<std::shared_ptr<AnswerCounts>> counts_;  // of each module's scripted answers
  platform::Context* previous_ = nullptr;  // current before Begin
  std::size_t next_ = 0;                   // the step to play next
  std::optional<CallTrace> trace_;
  std::optional<IndicateWatch> watch_;     // destroyed first: it stands in front of the trace
};

}  // namespace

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
