// A stream of manager requests, bind-and-start among them, and then frames and requests
// through what it bound, on a manager started with a parsed image (so GetManagerInfo
// exports). The input chooses the image, the network modules loaded after the manager (their
// names, levels, binding lists and answers; they register while they initialize), and then
// each request: its caller (a program, or a driver down either path; the program's far call
// of the direct entry must be refused by the privilege rule), category and function now and
// then other than the manager's, the opcode, and pointers good and bad of many kinds. The
// tables and lists that pointers name are filled from the input too: characteristics tables
// with real names and levels, binding lists naming the loaded modules, failing-modules
// buffers. After bind-and-start the modules indicate frames up and send requests down
// through the vectors, with random words and pointers where the vector only passes them on.
//
// Whatever the input, the manager must answer without a protection fault or an unbalanced
// call of its own, and its counts must stay in range. The one fault a caller may cause is
// the vector clearing a MAC's indicate byte through the pointer the MAC gave, when that
// pointer is bad: it must then name exactly that pointer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interface/records.h"
#include "machine/types.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"
#include "registry/registry_state.h"
#include "support/loaded_manager.h"
#include "vector/vector_records.h"

namespace {

using namespace quillor;
using interface::EntryKind;
using interface::ModuleCharacteristics;
using modules::NetworkModule;
using platform::FarPtr;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool Empty() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  std::array<uint8_t, 16> Name16() {
    std::array<uint8_t, 16> out{};
    for (auto& b : out) b = U8();
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The names modules bear and lists name; "VECTOR" is the vectors' own.
constexpr std::array<const char*, 8> kNames = {"KESTREL", "MARLIN", "TALLOW", "OSPREY",
                                               "HERON",   "kestrel", "VECTOR", ""};
constexpr std::array<uint16_t, 8> kStatuses = {0x00, 0x02, 0x03, 0x05, 0x07, 0x08, 0x21, 0xFF};
constexpr std::array<uint16_t, 8> kOpcodes = {1, 2, 3, 4, 5, 0x101, 0, 0xFFFF};

constexpr const char* kImages[] = {
    ("[QUILLOR]\r\nDRIVERNAME = QUILLOR$\r\n[KESTREL]\r\nDRIVERNAME = KESTREL$\r\n"
     "IOADDRESS = 0x300\r\nNETADDRESS = \"02AB5C000001\"\r\n[TALLOW]\r\nBINDINGS = KESTREL\r\n"),
    "[A]\r\n[B]\r\nK = 1, 2, 3, -4, 0x7FFFFFFF, \"s t\", bare\r\n[C]\r\nEMPTY =\r\n",
    "; no module at all\r\n",
};

std::array<uint8_t, 16> NameBytes(const char* name) {
  std::array<uint8_t, 16> out{};
  for (std::size_t i = 0; name[i] && i < 15; ++i) out[i] = static_cast<uint8_t>(name[i]);
  return out;
}

struct Rig {
  testing::LoadedManager mm;
  platform::Machine& m = mm.m;
  platform::Kernel& k = mm.k;
  platform::Context& program = m.CreateContext("program", 3);
  platform::Context& other = m.CreateContext("other program", 3);
  modules::ManagerClient user{k, program, true};
  modules::ManagerClient driver{k, k.SysInitContext(), false};
  FarPtr otherMemory = k.NewSegment(other, 64, true);
  FarPtr readOnly = k.NewSegment(program, 64, true, false);
  // The input's characteristics tables (8 of 64 bytes) and binding lists (8 of 0x82 bytes, a
  // count and 8 names), global and of privilege 0 as a driver's data is.
  FarPtr tables = k.NewSegment(k.SysInitContext(), 0x800, false);
  // Every module loaded, and those the platform kept (a module that fails its own
  // initialization is discarded with its segments).
  std::vector<std::unique_ptr<NetworkModule>> loaded;
  std::vector<NetworkModule*> modules;

  explicit Rig(const char* image) : mm("QUILLOR.SYS", image) {
    if (!mm.driver.installed) Finding("the manager did not start");
    if (user.Open() != 0 || driver.Open() != 0 || !user.Link() || !driver.Link())
      Finding("the callers cannot reach the manager");
  }

  [[nodiscard]] FarPtr Table(uint8_t i) const { return tables + static_cast<uint16_t>(64 * (i % 8)); }
  [[nodiscard]] FarPtr List(uint8_t i) const {
    return tables + static_cast<uint16_t>(0x200 + 0x82 * (i % 8));
  }

  // A pointer chosen by one byte: good memory of the caller, the input's tables, bad memory
  // of many kinds.
  FarPtr Pointer(modules::ManagerClient& c, uint8_t pick, uint16_t offset) const {
    switch (pick % 12) {
      case 0: return FarPtr{};
      case 1: return c.Scratch(static_cast<uint16_t>(offset % 0x3E0));
      case 2: return c.Scratch(offset);  // may run past the limit
      case 3: return otherMemory + (offset % 64);
      case 4: return readOnly + (offset % 64);
      case 5: return FarPtr{static_cast<uint16_t>(offset % 0x100), mm.driver.ds.raw};
      case 6: return FarPtr{offset, static_cast<uint16_t>(offset * 7)};
      case 7: return Table(static_cast<uint8_t>(offset));
      case 8: return List(static_cast<uint8_t>(offset));
      case 9: return tables + static_cast<uint16_t>(0x7F0 + offset % 32);  // straddling
      case 10: return mm.driver.cs.raw ? FarPtr{offset, mm.driver.cs.raw} : FarPtr{};
      default: return c.Block();
    }
  }

  uint16_t ModuleCount() {
    uint8_t b[2];
    m.PhysRead(mm.driver.dataPhys + driver::ManagerData::registry.offset +
                   registry::ModuleRegistry::moduleCount.offset,
               b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  [[nodiscard]] uint32_t Phys(FarPtr p) const {
    const auto d = m.DescriptorOf(platform::Selector{p.selector}, &k.SysInitContext());
    return d ? d->base + p.offset : 0;
  }
};

modules::ModuleDescription Describe(Input& in) {
  const uint8_t f = in.U8();
  const uint8_t n = in.U8();
  modules::ModuleDescription d = modules::Mac(kNames[n % kNames.size()]);
  d.level = static_cast<uint8_t>(1 + f % 3);
  if (f & 0x08) {
    std::vector<std::string> names;
    for (int i = 0; i < (f >> 4) % 4; ++i) names.emplace_back(kNames[in.U8() % kNames.size()]);
    d.bindings = names;
  }
  d.interfaceFlags = in.U8();
  d.answers.bind = kStatuses[(n >> 3) % 8];
  if (n & 0x40) d.answers.initiateBind = kStatuses[f % 8];
  const uint16_t dispatch = kStatuses[in.U8() % 8];
  d.answers.dispatch.fill(dispatch);
  d.answers.leaveIndicateZero.fill((f & 0x04) != 0);
  d.failsInitialization = (f & 0x84) == 0x84;
  d.recordsCalls = false;
  return d;
}

// Fills table or list `i` of the input's tables: a characteristics table that names a kit
// module's code and data (so that what the engine calls exists), with the name and level
// from the input; or a binding list of names from the input.
void FillTable(Rig& r, Input& in, uint8_t i) {
  platform::Machine& m = r.m;
  const FarPtr t = r.Table(i);
  const uint8_t n = in.U8();
  const std::array<uint8_t, 16> name = n >= 0xF0 ? in.Name16() : NameBytes(kNames[n % kNames.size()]);
  std::array<uint8_t, 64> bytes{};
  if (!r.modules.empty()) {
    const NetworkModule& kit = *r.modules[n % r.modules.size()];
    const auto d = m.DescriptorOf(platform::Selector{kit.DataSelector()});
    if (d) m.PhysRead(d->base + kit.Characteristics().offset, bytes.data(), 64);
  }
  std::copy(name.begin(), name.end(), bytes.begin() + ModuleCharacteristics::moduleName.offset);
  bytes[ModuleCharacteristics::upperLevel.offset] = static_cast<uint8_t>(in.U8() % 5);
  m.PhysWrite(r.Phys(t), bytes.data(), 64);
}

void FillList(Rig& r, Input& in, uint8_t i) {
  const FarPtr l = r.List(i);
  const uint8_t count = in.U8();
  std::array<uint8_t, 0x82> bytes{};
  // A count beyond the eight names the list has room for reaches past its segment now and then.
  const uint16_t c = count >= 0xF8 ? static_cast<uint16_t>(count * 3) : count % 9;
  bytes[0] = static_cast<uint8_t>(c);
  bytes[1] = static_cast<uint8_t>(c >> 8);
  for (uint16_t k = 0; k < 8 && k < c; ++k) {
    const std::array<uint8_t, 16> name = NameBytes(kNames[in.U8() % kNames.size()]);
    std::copy(name.begin(), name.end(), bytes.begin() + 2 + 16 * k);
  }
  r.m.PhysWrite(r.Phys(l), bytes.data(), bytes.size());
}

// Before bind-and-start, every registered table that is not a kit module's own is made to
// name a kit module's code, data and tables, as a module's table does: the engine and the
// vectors call and follow them. False when there is no kit module to name.
bool TablesNameCode(Rig& r) {
  platform::Machine& m = r.m;
  const uint16_t count = r.ModuleCount();
  for (uint16_t n = 1; n <= count && n <= registry::kSlotCount; ++n) {
    uint8_t raw[4];
    m.PhysRead(r.mm.driver.dataPhys + driver::ManagerData::registry.offset +
                   registry::ModuleRegistry::slots.offset +
                   registry::ModuleSlot::kSize * (n - 1u) +
                   registry::ModuleSlot::characteristics.offset,
               raw, 4);
    const FarPtr table{static_cast<uint16_t>(raw[0] | (raw[1] << 8)),
                       static_cast<uint16_t>(raw[2] | (raw[3] << 8))};
    bool own = false;
    for (const auto& kit : r.modules) own = own || kit->Characteristics() == table;
    if (own) continue;
    const uint32_t at = r.Phys(table);
    if (at == 0) continue;  // gone: the manager passes over it
    if (r.modules.empty()) return false;
    const NetworkModule& kit = *r.modules[n % r.modules.size()];
    std::array<uint8_t, 64> from{};
    m.PhysRead(r.Phys(kit.Characteristics()), from.data(), 64);
    // From the module ID on: data segment, the entry and the four table pointers.
    m.PhysWrite(at + ModuleCharacteristics::dataSegment.offset,
                from.data() + ModuleCharacteristics::dataSegment.offset,
                ModuleCharacteristics::reserved38.offset - ModuleCharacteristics::dataSegment.offset);
  }
  return true;
}

void Request(Rig& r, Input& in, uint8_t op) {
  modules::ManagerClient& client = (op & 0x10) ? r.driver : r.user;
  const uint8_t how = in.U8();
  const uint16_t opcode = (how & 1) ? kOpcodes[(how >> 1) % 8] : in.U16();
  const FarPtr p1 = r.Pointer(client, in.U8(), in.U16());
  const FarPtr p2 = r.Pointer(client, in.U8(), in.U16());
  const uint16_t word1 = (how & 0x20) ? in.U16() : in.U8();
  if (opcode == interface::opcode::kBindAndStart && !TablesNameCode(r)) return;
  if ((how & 0x40) && &client == &r.user) {
    // A program cannot call the direct entry: privilege-0 code, and no gate leads to it.
    try {
      client.SendDirect(opcode, p1, p2, word1);
    } catch (const platform::ProtectionFault& f) {
      if (f.kind != platform::FaultKind::CallPrivilege) throw;
      return;
    }
    Finding("a program called the manager's direct entry");
  }
  if (how & 0x40) {
    client.SendDirect(opcode, p1, p2, word1);
  } else if (how & 0x80) {
    // Another category or function now and then: nothing of the block may be looked at.
    client.FillBlock(opcode, p1, p2, word1);
    const uint8_t category = (how & 0x10) ? in.U8() : interface::kIoctlCategory;
    const uint8_t function = (how & 0x08) ? in.U8() : interface::kIoctlFunction;
    client.SendRaw(client.Block(), category, function);
  } else {
    client.Send(opcode, p1, p2, word1);
  }
  // A block of its own that is bad now and then.
  if (how & 0x04) client.SendRaw(r.Pointer(client, in.U8(), in.U16()));
}

// A kit module calls the module bound above it (upward) or below it (downward), through a
// vector where one stands between; words and pointers from the input. An indicate pointer
// that is bad may be written by the vector, and then only there.
void Frame(Rig& r, Input& in, uint8_t op) {
  if (r.modules.empty()) return;
  NetworkModule& mod = *r.modules[in.U8() % r.modules.size()];
  platform::Machine& m = r.m;
  const platform::ScopedContext ctx(m, r.k.SysInitContext());
  const uint16_t w1 = in.U16(), w2 = in.U16(), w3 = in.U16();
  const FarPtr any = FarPtr::FromRaw(static_cast<uint32_t>(in.U16()) << 16 | in.U16());
  const bool badIndicate = (op & 0x20) != 0;
  const FarPtr indicate = badIndicate ? r.Pointer(r.driver, in.U8(), in.U16()) : mod.IndicateByte();
  try {
    if (op & 0x10) {
      if (mod.UpperTable(m).IsNull()) return;
      switch (in.U8() % 6) {
        case 0: (void)mod.CallUpper(m, EntryKind::ReceiveLookahead, w1, w2, w3, any, indicate); break;
        case 1: (void)mod.CallUpper(m, EntryKind::ReceiveChain, w1, w2, w3, any, indicate); break;
        case 2: (void)mod.CallUpper(m, EntryKind::Status, w1, w2, indicate, w3); break;
        case 3: (void)mod.CallUpper(m, EntryKind::IndicationComplete, w1); break;
        case 4: (void)mod.CallUpper(m, EntryKind::RequestConfirm, w1, w2, w3, in.U16(), in.U16()); break;
        default: (void)mod.CallUpper(m, EntryKind::TransmitConfirm, w1, w2, w3, in.U16()); break;
      }
    } else {
      if (mod.LowerTable(m).IsNull()) return;
      switch (in.U8() % 6) {
        case 0: (void)mod.CallLower(m, EntryKind::Request, w1, w2, w3, any, in.U16()); break;
        case 1: (void)mod.CallLower(m, EntryKind::TransmitChain, w1, w2, any); break;
        case 2: (void)mod.CallLower(m, EntryKind::TransferData, any, w1, any); break;
        case 3: (void)mod.CallLower(m, EntryKind::ReceiveRelease, w1); break;
        case 4: (void)mod.CallLower(m, EntryKind::IndicationOn); break;
        default: (void)mod.CallLower(m, EntryKind::IndicationOff); break;
      }
    }
  } catch (const platform::ProtectionFault& f) {
    if (!badIndicate || f.selector != indicate.selector || f.offset != indicate.offset) throw;
  }
  // A module leaves with interrupts as it found them.
  m.cpu().interruptFlag = true;
}

void Check(Rig& r) {
  if (r.ModuleCount() > registry::kSlotCount) Finding("more modules than slots");
  uint8_t b[4];
  r.m.PhysRead(r.mm.driver.dataPhys + driver::ManagerData::vectors.offset +
                   vector::VectorState::vectorCount.offset,
               b, 4);
  const uint32_t vectors = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
  if (vectors > interface::kVectorCount) Finding("more vectors than records");
  for (uint32_t v = 0; v < vectors; ++v) {
    r.m.PhysRead(r.mm.driver.dataPhys + driver::ManagerData::vectors.offset +
                     vector::VectorState::records.offset + vector::VectorRecord::kSize * v +
                     vector::VectorRecord::clientCount.offset,
                 b, 2);
    if ((b[0] | (b[1] << 8)) > vector::kMaxClients) Finding("a vector with more than four clients");
  }
}

// Each of the three rigs is started once and put back before every input as it stood then
// (the machine and the kernel kept, the modules of the last input gone): a start per input
// cost a boot.
Rig& Started(uint8_t setup) {
  struct Kept {
    std::unique_ptr<Rig> rig;
    std::shared_ptr<const platform::Machine::Kept> machine;
    platform::Kernel::Kept kernel;
  };
  static std::array<Kept, 3> kept;
  Kept& k = kept[setup % 3];
  if (!k.rig) {
    k.rig = std::make_unique<Rig>(kImages[setup % 3]);
    k.kernel = k.rig->k.Keep();
    k.machine = k.rig->m.Keep();
    return *k.rig;
  }
  k.rig->modules.clear();
  k.rig->loaded.clear();
  k.rig->m.Restore(*k.machine);
  k.rig->k.Restore(k.kernel);
  return *k.rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Input in(data, size);
  const uint8_t setup = in.U8();
  Rig& r = Started(setup);
  try {
    const int count = in.U8() % 6;
    for (int i = 0; i < count; ++i) {
      modules::ModuleDescription d = Describe(in);
      d.deviceName = "NET" + std::to_string(1000 + i) + "$";
      r.loaded.push_back(std::make_unique<NetworkModule>(std::move(d)));
      if (r.loaded.back()->Load(r.k).installed) r.modules.push_back(r.loaded.back().get());
    }
    for (int ops = 0; ops < 64 && !in.Empty(); ++ops) {
      const uint8_t op = in.U8();
      switch (op % 8) {
        case 0:
        case 1:
        case 2: Request(r, in, op); break;
        case 3: FillTable(r, in, in.U8()); break;
        case 4: FillList(r, in, in.U8()); break;
        case 5: {
          // RegisterModule of one of the input's tables, with one of its lists or none.
          const uint8_t t = in.U8();
          const FarPtr list = (t & 0x80) ? FarPtr{} : r.List(static_cast<uint8_t>(t >> 3));
          (void)r.driver.Send(interface::opcode::kRegisterModule, r.Table(t), list);
          break;
        }
        default: Frame(r, in, op); break;
      }
      Check(r);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  }
  return 0;
}
