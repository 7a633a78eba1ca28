// Bad pointers as a loop: every far pointer a caller hands the manager (the request block,
// pointer1 and pointer2 of every opcode, the tables and lists they name, a binding list's
// names) is made bad in each of the ways a caller can get one wrong: null, a null selector
// with an offset, an offset past the limit, a record straddling the limit, another
// process's selector, a read-only segment, a call gate, the manager's own data. The request goes
// through DosDevIOCtl from a program and from a driver, and through ManagerEntry from a
// driver. Each gets the documented answer and nothing faults. Nothing is written through a
// pointer the caller handed over but the records the request writes. The manager's
// resident data and the image are as before, except for what an accepted request changes
// by rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/data_segment.h"
#include "hardening/started_example.h"
#include "interface/records.h"
#include "interface/request.h"
#include "machine/record.h"
#include "support/privilege.h"

namespace quillor {
namespace {

using driver::ManagerData;
using interface::BindingList;
using interface::FailingModules;
using interface::ModuleCharacteristics;
using modules::ManagerClient;
using modules::RequestResult;
using platform::Context;
using platform::FarPtr;
using platform::ScopedContext;
using platform::Selector;
using testing::StartedExample;
namespace op = interface::opcode;

constexpr uint16_t kInvalidParameter = 7;
constexpr uint16_t kBlockRefusedByIoctl = 31;  // packet status 0x810C
constexpr uint16_t kMarker = 0xBEEF;           // a block's status before it is served
constexpr uint16_t kUnknownOpcode = 6;

// ---- bad pointers --------------------------------------------------------------------------

enum class Bad : uint8_t {
  Null,
  NullSelector,  // selector 0 with an offset: not null, and names nothing
  PastLimit,     // the record starts behind the last byte of its segment
  Straddling,    // the record's last byte lies one past the limit
  OtherProcess,  // a local selector of another process that names nothing in the caller's
  ReadOnly,
  Gate,         // a call gate, where a segment belongs
  ManagerData,  // the manager's own data segment
};
constexpr std::array kBad = {Bad::Null,       Bad::NullSelector, Bad::PastLimit,
                             Bad::Straddling, Bad::OtherProcess, Bad::ReadOnly,
                             Bad::Gate,       Bad::ManagerData};

const char* NameOf(Bad b) {
  switch (b) {
    case Bad::Null: return "null";
    case Bad::NullSelector: return "a null selector with an offset";
    case Bad::PastLimit: return "an offset past the limit";
    case Bad::Straddling: return "a record straddling the limit";
    case Bad::OtherProcess: return "another process's selector";
    case Bad::ReadOnly: return "a read-only segment";
    case Bad::Gate: return "a call gate";
    case Bad::ManagerData: return "the manager's own data";
  }
  return "?";
}

// The three ways a request reaches the manager.
enum class Path : uint8_t { ProgramIoctl, DriverIoctl, DriverDirect };

const char* NameOf(Path p) {
  switch (p) {
    case Path::ProgramIoctl: return "a program through DosDevIOCtl";
    case Path::DriverIoctl: return "a driver through DosDevIOCtl";
    case Path::DriverDirect: return "a driver through ManagerEntry";
  }
  return "?";
}

// Physical bytes of the machine, watched across a request.
struct Watched {
  uint32_t base = 0;
  uint32_t size = 0;
  std::vector<uint8_t> Bytes(const platform::Machine& m) const {
    std::vector<uint8_t> out(size);
    m.PhysRead(base, out.data(), size);
    return out;
  }
};

struct Made {
  FarPtr p;
  std::optional<Watched> segment;  // the segment it points into, when it names one
};

// The stack of one test, a second program whose local selectors the callers get wrong,
// and the caller of each path.
struct Env {
  StartedExample s;
  Context& other = s.m.CreateContext("other program", 3);

  [[nodiscard]] ManagerClient& Caller(Path p) {
    return p == Path::ProgramIoctl ? s.program : s.driver;
  }
  [[nodiscard]] Context& CallerContext(Path p) { return Caller(p).context(); }

  // A segment of `size` bytes of `owner`'s (local or global), holding `content` from
  // `at` on as far as it fits.
  Made Segment(Context& owner, uint16_t size, bool local, bool writable, uint16_t at,
               const std::vector<uint8_t>& content) {
    const FarPtr seg = s.k.NewSegment(owner, size, local, writable);
    return Fill(owner, seg, at, content);
  }
  Made Fill(Context& owner, FarPtr seg, uint16_t at, const std::vector<uint8_t>& content) {
    const auto d = s.m.DescriptorOf(Selector{seg.selector}, &owner);
    const uint32_t size = uint32_t{d->limit} + 1;
    if (at < size)
      s.m.PhysWrite(d->base + at, content.data(),
                    std::min<uint32_t>(size - at, static_cast<uint32_t>(content.size())));
    return Made{FarPtr{at, seg.selector}, Watched{d->base, size}};
  }

  // A pointer of kind `bad` to a record of `size` bytes holding `content`, as the caller
  // of path p would hand it over.
  Made Make(Bad bad, Path p, uint16_t size, const std::vector<uint8_t>& content) {
    Context& caller = CallerContext(p);
    const bool local = p == Path::ProgramIoctl;
    switch (bad) {
      case Bad::Null: return Made{FarPtr{}, std::nullopt};
      case Bad::NullSelector: return Made{FarPtr{0x0010, 0}, std::nullopt};
      case Bad::PastLimit: return Segment(caller, size, local, true, size, content);
      case Bad::Straddling: return Segment(caller, size + 8, local, true, 9, content);
      case Bad::OtherProcess:
        return Fill(other, testing::LocalSegmentUnknownTo(s.k, other, caller, size), 0, content);
      case Bad::ReadOnly: return Segment(caller, size, local, false, 0, content);
      case Bad::Gate: return Made{s.k.Imports()[platform::DosCall::Open], std::nullopt};
      case Bad::ManagerData:
        return Made{FarPtr{ManagerData::registry.offset, s.manager.ds.raw}, std::nullopt};
    }
    return Made{};
  }

  // Sends the caller's own block, filled as given, by path p: DosDevIOCtl's result or
  // ManagerEntry's AX, and the block afterwards.
  std::pair<uint16_t, RequestResult> Send(Path p, uint16_t opcode, FarPtr pointer1,
                                          FarPtr pointer2, uint16_t word1 = 0) {
    ManagerClient& c = Caller(p);
    c.FillBlock(opcode, pointer1, pointer2, word1, kMarker);
    const uint16_t r = SendBlock(p, c.Block());
    return {r, c.ReadBlock()};
  }
  uint16_t SendBlock(Path p, FarPtr block) {
    ManagerClient& c = Caller(p);
    return p == Path::DriverDirect ? c.CallEntryRaw(block, c.DataSelector()) : c.SendRaw(block);
  }

  [[nodiscard]] uint16_t Sp(Path p) {
    const ScopedContext in(s.m, CallerContext(p));
    return s.m.cpu().sp;
  }
};

// What a request may change of the manager's resident data when it is served.
enum class Changes : uint8_t {
  None,
  Image,     // the image state and the arena (the first export rewrites the links)
  Registry,  // a registration
  Binding,   // the registry's counts, the engine and the vectors
};

// The resident data with the fields a request may change blanked out.
std::vector<uint8_t> Kept(std::vector<uint8_t> resident, Changes c) {
  auto blank = [&](uint16_t offset, std::size_t width) {
    std::fill_n(resident.begin() + offset, width, uint8_t{0});
  };
  switch (c) {
    case Changes::None: break;
    case Changes::Image: blank(ManagerData::image.offset, ManagerData::image.kWidth); break;
    case Changes::Binding:
      blank(ManagerData::engine.offset, ManagerData::engine.kWidth);
      blank(ManagerData::vectors.offset, ManagerData::vectors.kWidth);
      [[fallthrough]];
    case Changes::Registry: blank(ManagerData::registry.offset, ManagerData::registry.kWidth); break;
  }
  return resident;
}

// Everything a bad pointer must leave as it was, taken before a request and compared after.
struct Before {
  std::vector<uint8_t> resident;
  std::vector<uint8_t> arena;
  uint16_t sp = 0;
  std::vector<std::pair<Watched, std::vector<uint8_t>>> watched;

  Before(Env& e, Path p, const std::vector<Watched>& segments)
      : resident(e.s.Resident()), arena(e.s.Arena()), sp(e.Sp(p)) {
    for (const Watched& w : segments) watched.emplace_back(w, w.Bytes(e.s.m));
  }
  void ExpectKept(Env& e, Path p, Changes changes) const {
    EXPECT_EQ(Kept(e.s.Resident(), changes), Kept(resident, changes));
    if (changes != Changes::Image) {
      EXPECT_EQ(e.s.Arena(), arena);
    }
    EXPECT_EQ(e.Sp(p), sp);
    for (const auto& [w, bytes] : watched) EXPECT_EQ(w.Bytes(e.s.m), bytes) << "segment at " << w.base;
  }
};

struct BadPointers : ::testing::TestWithParam<Path> {};

// ---- the block ---------------------------------------------------------------------------

// A block the caller cannot read and write whole is neither read nor written, whatever
// opcode its accessible bytes hold.
TEST_P(BadPointers, ABlockTheCallerCannotUseIsRefusedUnread) {
  const Path path = GetParam();
  Env e;
  const uint16_t refused =
      path == Path::DriverDirect ? kInvalidParameter : kBlockRefusedByIoctl;
  for (const uint16_t opcode : {op::kGetManagerInfo, op::kRegisterModule, op::kBindAndStart,
                                op::kGetManagerLinkage, op::kReleaseConfigImage, op::kGetNextMac,
                                kUnknownOpcode}) {
    for (const Bad bad : kBad) {
      SCOPED_TRACE(std::string(NameOf(bad)) + ", opcode " + std::to_string(opcode));
      // A request that a manager reading the block would serve: a characteristics table
      // of the caller's own in pointer1.
      std::vector<uint8_t> block(interface::ManagerRequest::kSize, 0);
      block[0] = static_cast<uint8_t>(opcode);
      block[1] = static_cast<uint8_t>(opcode >> 8);
      block[2] = kMarker & 0xFF;
      block[3] = kMarker >> 8;
      const FarPtr table = e.Caller(path).Scratch(0x100);
      block[4] = static_cast<uint8_t>(table.offset);
      block[5] = static_cast<uint8_t>(table.offset >> 8);
      block[6] = static_cast<uint8_t>(table.selector);
      block[7] = static_cast<uint8_t>(table.selector >> 8);
      const Made made = e.Make(bad, path, interface::ManagerRequest::kSize, block);
      std::vector<Watched> watched;
      if (made.segment) watched.push_back(*made.segment);
      const Before before(e, path, watched);
      EXPECT_EQ(e.SendBlock(path, made.p), refused);
      before.ExpectKept(e, path, Changes::None);
    }
  }
}

// ---- pointer1 and pointer2 ---------------------------------------------------------------

enum class Use : uint8_t { Ignored, Read, ReadWrite };

struct PointerCase {
  const char* name;
  uint16_t opcode;
  bool second;       // pointer2; else pointer1
  uint16_t size;     // of the record it names
  Use use;           // what the request does with the record
  bool nullAllowed;  // a null pointer means there is none
  uint16_t status;   // the answer when the pointer is accepted
  Changes changes;   // what an accepted request changes
  bool programs;     // a program makes the request too (a program's tables cannot be kept)
};

const std::vector<PointerCase>& PointerCases() {
  constexpr uint16_t kAny = 16;  // a record the request does not read
  static const std::vector<PointerCase> cases = {
      {"GetManagerInfo pointer1", op::kGetManagerInfo, false, kAny, Use::Ignored, true, 0,
       Changes::Image, true},
      {"GetManagerInfo pointer2", op::kGetManagerInfo, true, kAny, Use::Ignored, true, 0,
       Changes::Image, true},
      {"RegisterModule pointer1, the characteristics table", op::kRegisterModule, false,
       ModuleCharacteristics::kSize, Use::ReadWrite, false, 0, Changes::Registry, false},
      {"RegisterModule pointer2, a binding list of one name", op::kRegisterModule, true,
       BindingList::NameOffset(1), Use::Read, true, 0, Changes::Registry, false},
      {"BindAndStart pointer1, the failing-modules buffer", op::kBindAndStart, false,
       FailingModules::kSize, Use::ReadWrite, true, 0, Changes::Binding, true},
      {"BindAndStart pointer2", op::kBindAndStart, true, kAny, Use::Ignored, true, 0,
       Changes::Binding, true},
      {"GetManagerLinkage pointer1", op::kGetManagerLinkage, false, kAny, Use::Ignored, true, 0,
       Changes::None, true},
      {"GetManagerLinkage pointer2", op::kGetManagerLinkage, true, kAny, Use::Ignored, true, 0,
       Changes::None, true},
      {"ReleaseConfigImage pointer1", op::kReleaseConfigImage, false, kAny, Use::Ignored, true,
       0, Changes::Image, true},
      {"ReleaseConfigImage pointer2", op::kReleaseConfigImage, true, kAny, Use::Ignored, true,
       0, Changes::Image, true},
      {"GetNextMac pointer1", op::kGetNextMac, false, kAny, Use::Ignored, true, 0, Changes::None,
       true},
      {"GetNextMac pointer2", op::kGetNextMac, true, kAny, Use::Ignored, true, 0, Changes::None,
       true},
      {"an unknown opcode's pointer1", kUnknownOpcode, false, kAny, Use::Ignored, true, 8,
       Changes::None, true},
      {"an unknown opcode's pointer2", kUnknownOpcode, true, kAny, Use::Ignored, true, 8,
       Changes::None, true},
  };
  return cases;
}

// Whether a request takes the pointer: one it does not use always; a null one where null
// means "none"; a read-only segment where it only reads.
bool Accepted(const PointerCase& c, Bad bad) {
  switch (c.use) {
    case Use::Ignored: return true;
    case Use::Read: return bad == Bad::ReadOnly || (bad == Bad::Null && c.nullAllowed);
    case Use::ReadWrite: return bad == Bad::Null && c.nullAllowed;
  }
  return false;
}

// What a record holds that a manager following the pointer would act on.
std::vector<uint8_t> ContentFor(const PointerCase& c) {
  std::vector<uint8_t> out(c.size, 0xCC);
  if (c.opcode == op::kRegisterModule && !c.second) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    out[ModuleCharacteristics::upperLevel.offset] = 1;
    const std::string name = "BADTABLE";
    std::copy(name.begin(), name.end(), out.begin() + ModuleCharacteristics::moduleName.offset);
  } else if (c.opcode == op::kRegisterModule) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    out[0] = 1;
    const std::string name = "KESTREL";
    std::copy(name.begin(), name.end(), out.begin() + BindingList::NameOffset(0));
  }
  return out;
}

// The other pointer of the request, a good one of the caller's, and what it names.
struct Partner {
  FarPtr p;
  std::optional<Watched> record;
};

Partner PartnerFor(Env& e, Path path, const PointerCase& c) {
  if (c.opcode != op::kRegisterModule) return Partner{};
  ManagerClient& caller = e.Caller(path);
  const ScopedContext in(e.s.m, caller.context());
  platform::Machine& m = e.s.m;
  if (c.second) {  // a table for a bad list
    const FarPtr table = caller.Scratch(0x100);
    const platform::Rec<ModuleCharacteristics> t{table};
    t.Set(m, ModuleCharacteristics::upperLevel, 2);
    t.Set(m, ModuleCharacteristics::moduleId, 0x5A5A);
    m.WriteBlock(t.Addr(ModuleCharacteristics::moduleName), "WREN", 5);
    const auto d = m.DescriptorOf(Selector{table.selector}, &caller.context());
    return Partner{table, Watched{d->base + table.offset, ModuleCharacteristics::kSize}};
  }
  const FarPtr list = caller.Scratch(0x140);  // a list for a bad table
  m.Write16(list, 1);
  m.WriteBlock(list + BindingList::NameOffset(0), "KESTREL", 8);
  return Partner{list, std::nullopt};
}

// Every bad kind in every pointer of every opcode. A refused pointer gets InvalidParameter
// with nothing else of the block written and nothing of the manager changed; an accepted
// one the request's own answer. Nothing is ever written through the bad pointer.
TEST_P(BadPointers, EveryPointerOfEveryOpcodeGetsItsAnswer) {
  const Path path = GetParam();
  std::optional<Env> shared;
  int sent = 0;
  for (const PointerCase& c : PointerCases()) {
    if (path == Path::ProgramIoctl && !c.programs) continue;
    // The image requests answer the same again once the first has exported or freed the
    // image, and change nothing more: those of one pointer share a stack.
    std::optional<Env> ofCase;
    for (const Bad bad : kBad) {
      SCOPED_TRACE(std::string(c.name) + ": " + NameOf(bad));
      const bool accepted = Accepted(c, bad);
      // A request that changes the manager's state runs on a stack of its own; the others
      // share one, which they leave as it was.
      std::optional<Env> own;
      Env* env = nullptr;
      if (accepted && c.changes == Changes::Image) {
        if (!ofCase) ofCase.emplace();
        env = &*ofCase;
      } else if (accepted && c.changes != Changes::None) {
        env = &own.emplace();
      } else {
        if (!shared) shared.emplace();
        env = &*shared;
      }
      Env& e = *env;
      const Made made = e.Make(bad, path, c.size, ContentFor(c));
      const Partner partner = PartnerFor(e, path, c);
      std::vector<Watched> watched;
      if (made.segment) watched.push_back(*made.segment);
      if (partner.record && !accepted) watched.push_back(*partner.record);
      const Before before(e, path, watched);

      const auto [result, block] = c.second ? e.Send(path, c.opcode, partner.p, made.p)
                                            : e.Send(path, c.opcode, made.p, partner.p);
      ++sent;
      EXPECT_EQ(result, 0);
      EXPECT_EQ(block.status, accepted ? c.status : kInvalidParameter);
      if (!accepted) {
        EXPECT_EQ(block.pointer1, c.second ? partner.p : made.p);
        EXPECT_EQ(block.pointer2, c.second ? made.p : partner.p);
        EXPECT_EQ(block.word1, 0);
      }
      before.ExpectKept(e, path, accepted ? c.changes : Changes::None);
    }
  }
  ::testing::Test::RecordProperty("requests", sent);
}

INSTANTIATE_TEST_SUITE_P(Paths, BadPointers,
                         ::testing::Values(Path::ProgramIoctl, Path::DriverIoctl,
                                           Path::DriverDirect),
                         [](const ::testing::TestParamInfo<Path>& param) {
                           switch (param.param) {
                             case Path::ProgramIoctl: return std::string("ProgramIoctl");
                             case Path::DriverIoctl: return std::string("DriverIoctl");
                             case Path::DriverDirect: return std::string("DriverDirect");
                           }
                           return std::string("Unknown");
                         });

// ---- a binding list's names -----------------------------------------------------------

// The head and the names behind it: the whole list (2 + 16 x count bytes) must be
// readable, so a head or names that run past the limit, or a count that reaches past
// 64 KiB, refuse the registration; names in a read-only segment, or none at all, register.
TEST(BadBindingLists, TheHeadAndTheNamesOfAListMustLieInsideItsSegment) {
  struct Case {
    const char* name;
    uint16_t segmentSize;
    uint16_t at;  // where the list starts
    uint16_t count;
    bool writable;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {"a head straddling the limit", 8, 7, 0, true, kInvalidParameter},
      {"names straddling the limit", 2 + 2 * 16 - 1, 0, 2, true, kInvalidParameter},
      {"names past the limit", 2, 0, 1, true, kInvalidParameter},
      {"a count that reaches past 64 KiB", 2 + 2 * 16, 0, 0xFFFF, true, kInvalidParameter},
      {"a count whose list ends 2 bytes past 64 KiB", 2 + 2 * 16, 0, 4096, true,
       kInvalidParameter},
      {"names in a read-only segment", 2 + 2 * 16, 0, 2, false, 0},
      {"a count of 0", 2, 0, 0, true, 0},
  };
  for (const Path path : {Path::DriverIoctl, Path::DriverDirect}) {
    Env refusals;  // the refused registrations share a stack, which they leave as it was
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(NameOf(path)) + ": " + c.name);
      std::optional<Env> own;
      Env& e = c.status == 0 ? own.emplace() : refusals;
      std::vector<uint8_t> content(2 + 2 * 16, 0);
      content[0] = static_cast<uint8_t>(c.count);
      content[1] = static_cast<uint8_t>(c.count >> 8);
      for (uint16_t k = 0; k < 2; ++k)
        std::copy_n("KESTREL", 8, content.begin() + BindingList::NameOffset(k));
      const Made list = e.Segment(e.CallerContext(path), c.segmentSize, false, c.writable,
                                  c.at, content);
      const auto head = std::find_if(PointerCases().begin(), PointerCases().end(),
                                     [](const PointerCase& p) {
                                       return p.opcode == op::kRegisterModule && p.second;
                                     });
      const Partner table = PartnerFor(e, path, *head);
      std::vector<Watched> watched = {*list.segment};
      if (c.status != 0) watched.push_back(*table.record);
      const Before before(e, path, watched);
      const auto [result, block] = e.Send(path, op::kRegisterModule, table.p, list.p);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(block.status, c.status);
      before.ExpectKept(e, path, c.status == 0 ? Changes::Registry : Changes::None);
    }
  }
}

}  // namespace
}  // namespace quillor
