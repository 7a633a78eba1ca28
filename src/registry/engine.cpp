#include "registry/engine.h"

#include "driver/caller.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "driver/module_call.h"
#include "interface/records.h"
#include "registry/registry.h"
#include "vector/vector.h"

namespace quillor::registry {

using driver::Enter;
using driver::ManagerData;
using driver::RoutineId;
using interface::BindingList;
using interface::Code;
using interface::FailingModules;
using interface::ManagerRequest;
using interface::ModuleCharacteristics;
using interface::Status;
using interface::kNameSize;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;

namespace {

constexpr uint8_t kMacLevel = 1;
constexpr uint8_t kMostBinders = 0xFF;  // binderCount is 8 bits wide and held at its top

// The working values of one run: the first failure and the names of its two sides, as far
// pointers to names in the modules' tables and binding lists or in a vector record (null is
// the empty name). They are copied out only at the end.
struct Run {
  uint16_t status = Code(Status::Success);
  FarPtr upperName{};
  FarPtr lowerName{};
  [[nodiscard]] bool Failed() const { return status != Code(Status::Success); }
};

[[nodiscard]] Rec<EngineState> Engine(Machine& m) {
  return driver::Data(m).Sub(ManagerData::engine);
}

[[nodiscard]] uint8_t LevelOf(Machine& m, uint16_t n) {
  return Slot(m, n).Get(m, ModuleSlot::level);
}

[[nodiscard]] FarPtr TableOf(Machine& m, uint16_t n) {
  return Slot(m, n).Get(m, ModuleSlot::characteristics);
}

[[nodiscard]] FarPtr NameOf(Machine& m, uint16_t n) {
  return TableOf(m, n) + ModuleCharacteristics::moduleName.offset;
}

// The number of names in slot n's binding list; 0 for a slot without one.
[[nodiscard]] uint16_t ListCount(Machine& m, uint16_t n) {
  const FarPtr list = Slot(m, n).Get(m, ModuleSlot::bindingList);
  return list.IsNull() ? 0 : Rec<BindingList>{list}.Get(m, BindingList::count);
}

[[nodiscard]] FarPtr ListName(Machine& m, uint16_t n, uint16_t k) {
  return Slot(m, n).Get(m, ModuleSlot::bindingList) + BindingList::NameOffset(k);
}

[[nodiscard]] bool HasVector(Machine& m, uint16_t n) {
  const Rec<ModuleSlot> slot = Slot(m, n);
  return slot.Get(m, ModuleSlot::level) == kMacLevel && slot.Get(m, ModuleSlot::binderCount) > 1;
}

// The first slot, in registry order, whose module bears `name`; 0 when none does.
[[nodiscard]] uint16_t FindModule(Machine& m, uint16_t count, FarPtr name) {
  for (uint16_t n = 1; n <= count; ++n)
    if (SlotThere(m, n) && NamesEqual(m, NameOf(m, n), name)) return n;
  return 0;
}

// A name of the failing pair into its field of the caller's buffer: from the start of the
// field up to and including its NUL, at most the 16 bytes of the field; bytes behind the NUL
// are left as they were.
void CopyName(Machine& m, FarPtr from, FarPtr to) {
  for (uint16_t i = 0; i < kNameSize; ++i) {
    const uint8_t b = from.IsNull() ? 0 : m.Read8(from + i);
    m.Write8(to + i, b);
    if (b == 0) return;
  }
}

// Two modules, one a MAC and the other not, the other without a binding list: the other
// binds to the MAC. True when the case applies.
bool TwoModules(Machine& m, Run& run) {
  auto upperOf = [&](uint16_t lower, uint16_t upper) {
    return SlotThere(m, lower) && SlotThere(m, upper) && LevelOf(m, lower) == kMacLevel &&
           LevelOf(m, upper) != kMacLevel && ListCount(m, upper) == 0;
  };
  uint16_t upper = 0, lower = 0;
  if (upperOf(1, 2)) {
    upper = 2, lower = 1;
  } else if (upperOf(2, 1)) {
    upper = 1, lower = 2;
  } else {
    return false;
  }
  run.status = IssueInitiateBind(m, upper, TableOf(m, lower), 1);
  if (run.Failed()) {
    run.upperName = NameOf(m, upper);
    run.lowerName = NameOf(m, lower);
  }
  return true;
}

}  // namespace

uint16_t InterposeVectorBefore(Machine& m, uint16_t n) {
  const Rec<ModuleSlot> slot = Slot(m, n);
  const vector::Interposition v =
      vector::InterposeVector(m, slot.Addr(ModuleSlot::characteristics));
  slot.Set(m, ModuleSlot::vectorIndex, static_cast<uint8_t>(v.vector));
  vector::State(m).Set(m, vector::VectorState::vectorCount, uint32_t{v.vector} + 1u);
  return v.macAnswer;
}

namespace {

// A vector in front of every MAC named more than once, in registry order. False when a
// seventeenth would be needed: the run then ends with GeneralFailure.
bool InterposeVectors(Machine& m, uint16_t count, Run& run) {
  const Rec<vector::VectorState> vectors = vector::State(m);
  for (uint16_t i = 1; i <= count; ++i) {
    if (!SlotThere(m, i) || !HasVector(m, i)) continue;
    if (vectors.Get(m, vector::VectorState::vectorCount) >= interface::kVectorCount) {
      run.status = Code(Status::GeneralFailure);
      return false;
    }
    const uint16_t s = InterposeVectorBefore(m, i);
    if (s != Code(Status::Success) && !run.Failed()) {
      run.status = s;
      const uint16_t v = Slot(m, i).Get(m, ModuleSlot::vectorIndex);
      run.upperName = vector::Record(m, v)
                          .Sub(vector::VectorRecord::characteristics)
                          .Addr(ModuleCharacteristics::moduleName);
      run.lowerName = NameOf(m, i);
    }
  }
  return true;
}

// Level by level from 2, and within a level in registry order, every module with a binding
// list is told to bind to each module its list names, in the list's order. A failure is
// recorded and the pass goes on.
void BindingPass(Machine& m, uint16_t count, Run& run) {
  const uint16_t highest = Registry(m).Get(m, ModuleRegistry::highestLevel);
  for (uint16_t level = 2; level <= highest; ++level) {
    for (uint16_t u = 1; u <= count; ++u) {
      if (LevelOf(m, u) != level || !SlotThere(m, u)) continue;
      const uint16_t names = ListCount(m, u);
      if (names == 0) continue;
      if (!run.Failed()) run.upperName = NameOf(m, u);
      for (uint16_t e = 0; e < names; ++e) {
        const FarPtr wanted = ListName(m, u, e);
        const uint16_t found = FindModule(m, count, wanted);
        if (found == 0) {
          if (!run.Failed()) {
            run.status = Code(Status::IncompleteBinding);
            run.lowerName = wanted;
          }
          continue;
        }
        FarPtr lower = TableOf(m, found);
        FarPtr lowerName = NameOf(m, found);
        if (HasVector(m, found)) {
          const uint16_t v = Slot(m, found).Get(m, ModuleSlot::vectorIndex);
          lower = vector::CharacteristicsOf(m, v);
          lowerName = vector::Record(m, v)
                          .Sub(vector::VectorRecord::characteristics)
                          .Addr(ModuleCharacteristics::moduleName);
        }
        const uint16_t last = e + 1 == names ? 1 : 0;
        const uint16_t s = IssueInitiateBind(m, u, lower, last);
        if (s != Code(Status::Success) && !run.Failed()) {
          run.status = s;
          run.lowerName = lowerName;
        }
      }
    }
  }
}

}  // namespace

uint16_t IssueInitiateBind(Machine& m, uint16_t u, FarPtr lower, uint16_t last) {
  Enter(m, RoutineId::IssueInitiateBind);
  Engine(m).Set(m, EngineState::noBindIssued, 0);
  const Rec<ModuleCharacteristics> upper{TableOf(m, u)};
  return driver::CallSystemRequest(m, upper.Get(m, ModuleCharacteristics::systemRequest), FarPtr{},
                                   lower, last, interface::system_request::kInitiateBind,
                                   upper.Get(m, ModuleCharacteristics::dataSegment));
}

void CountBinders(Machine& m) {
  Enter(m, RoutineId::CountBinders);
  const uint16_t count = Registry(m).Get(m, ModuleRegistry::moduleCount);
  for (uint16_t i = 1; i <= count; ++i) {
    if (LevelOf(m, i) != kMacLevel || !SlotThere(m, i)) continue;
    const FarPtr name = NameOf(m, i);
    uint8_t binders = 0;
    for (uint16_t j = 1; j <= count; ++j) {
      if (j == i || !SlotThere(m, j)) continue;
      const uint16_t names = ListCount(m, j);
      for (uint16_t e = 0; e < names; ++e)
        if (NamesEqual(m, ListName(m, j, e), name) && binders < kMostBinders) ++binders;
    }
    Slot(m, i).Set(m, ModuleSlot::binderCount, binders);
  }
}

uint16_t BindAndStart(Machine& m, Rec<ManagerRequest> req) {
  Enter(m, RoutineId::BindAndStart);
  const FarPtr buffer = req.Get(m, ManagerRequest::pointer1);
  if (!buffer.IsNull() && !driver::CallerCanAccess(m, buffer, FailingModules::kSize, true))
    return Code(Status::InvalidParameter);

  Run run;
  const Rec<EngineState> engine = Engine(m);
  if (engine.Get(m, EngineState::started) != 0) {
    run.status = Code(Status::AlreadyStarted);
  } else {
    // From here on the engine never runs again, however this run ends.
    engine.Set(m, EngineState::started, 1);
    const uint16_t count = Registry(m).Get(m, ModuleRegistry::moduleCount);
    if (count != 2 || !TwoModules(m, run)) {
      CountBinders(m);
      if (InterposeVectors(m, count, run)) BindingPass(m, count, run);
    }
  }

  if (run.Failed() && !buffer.IsNull()) {
    const Rec<FailingModules> names{buffer};
    CopyName(m, run.upperName, names.Addr(FailingModules::upperName));
    CopyName(m, run.lowerName, names.Addr(FailingModules::lowerName));
  }
  if (!run.Failed() && engine.Get(m, EngineState::noBindIssued) != 0)
    return Code(Status::NoBinding);
  return run.status;
}

}  // namespace quillor::registry
