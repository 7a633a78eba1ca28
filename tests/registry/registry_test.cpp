// The module registry: numbering in registration order up to 128, the full registry,
// highestLevel, the MAC walk, name comparison, and registrations refused because their
// tables cannot be kept.
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "interface/records.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"
#include "support/both_paths.h"
#include "support/loaded_manager.h"

namespace quillor {
namespace {

using driver::ManagerData;
using interface::BindingList;
using interface::ModuleCharacteristics;
using interface::opcode::kGetNextMac;
using interface::opcode::kRegisterModule;
using modules::Mac;
using modules::ModuleDescription;
using modules::Protocol;
using platform::Context;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using platform::ScopedContext;
using registry::ModuleRegistry;
using registry::ModuleSlot;

// Expected statuses, written as plain numbers here so that a changed constant in the code under
// test shows up as a failing comparison.
constexpr uint16_t kSuccess = 0;
constexpr uint16_t kInvalidParameter = 7;
constexpr uint16_t kGeneralFailure = 0xFF;

using ByteVec = std::vector<uint8_t>;

// Makes ctx current for the duration of the read, because a far pointer is resolved through the
// running context. The same pointer can be readable in one context and not in another.
ByteVec ReadBytes(Machine& m, Context& ctx, FarPtr p, uint16_t n) {
  ScopedContext in(m, ctx);
  ByteVec out(n);
  m.ReadBlock(p, out.data(), n);
  return out;
}

// The registry and the manager's view of it.
struct RegistryView {
  // Held by reference, so the view must not outlive the manager. It caches nothing: each accessor
  // reads simulated memory again, and one view therefore serves both before and after a request.
  testing::LoadedManager& mm;

  // Computes an address only and reads no memory, so it needs no context. The accessors below that
  // do read enter the system-initialization context themselves.
  [[nodiscard]] Rec<ModuleRegistry> Reg() const { return mm.Data().Sub(ManagerData::registry); }
  [[nodiscard]] ByteVec Bytes() const {
    return ReadBytes(mm.m, mm.k.SysInitContext(), Reg().ptr, ModuleRegistry::kSize);
  }
  [[nodiscard]] uint16_t Count() const {
    ScopedContext in(mm.m, mm.k.SysInitContext());
    return Reg().Get(mm.m, ModuleRegistry::moduleCount);
  }
  [[nodiscard]] uint16_t HighestLevel() const {
    ScopedContext in(mm.m, mm.k.SysInitContext());
    return Reg().Get(mm.m, ModuleRegistry::highestLevel);
  }
  // n counts from 1, as module numbers do: 1 gives element 0 and 128 gives element 127. Zero is
  // not a valid argument, since the unsigned subtraction would wrap. The result is just an
  // address, so a caller that reads through it must have a context entered.
  [[nodiscard]] Rec<ModuleSlot> Slot(uint16_t n) const {
    return Reg().Elem(ModuleRegistry::slots, n - 1u);
  }
  // Reads one field of slot n with the context entered here, so tests can call it without a
  // ScopedContext of their own.
  template <typename T>
  [[nodiscard]] T SlotField(uint16_t n, platform::Field<T> f) const {
    ScopedContext in(mm.m, mm.k.SysInitContext());
    return Slot(n).Get(mm.m, f);
  }
};

// A driver that is initializing: it lives in the system-initialization process and keeps
// its tables in global memory, as a driver's data segment is.
struct RegistryTest : ::testing::Test {
  // Must stay the first member: sys, driver and view are initialized from it, in the order of
  // declaration.
  testing::LoadedManager mm;
  Context& sys = mm.k.SysInitContext();
  modules::ManagerClient driver{mm.k, sys, false};
  RegistryView view{mm};

  void SetUp() override {
    ASSERT_TRUE(mm.driver.installed);
    // A client has to be open before it sends anything, so each fixture test starts with an opened
    // driver.
    ASSERT_EQ(driver.Open(), 0);
  }

  // A characteristics table in a fresh global segment of its own.
  FarPtr NewTable(std::string_view name, uint8_t level) {
    const FarPtr t = mm.k.NewSegment(sys, ModuleCharacteristics::kSize, false);
    ScopedContext in(mm.m, sys);
    const Rec<ModuleCharacteristics> r{t};
    // The name may have at most kNameSize characters, because the copy below is bounded by the
    // name and not by the array. A shorter name leaves zeros behind it, which end it in the table.
    std::array<uint8_t, interface::kNameSize> n{};
    std::copy(name.begin(), name.end(), n.begin());
    r.SetBytes(mm.m, ModuleCharacteristics::moduleName, n);
    r.Set(mm.m, ModuleCharacteristics::upperLevel, level);
    r.Set(mm.m, ModuleCharacteristics::tableSize, ModuleCharacteristics::kSize);
    return t;
  }
  // Reads the number back from the module's own table, where registration writes it, and not from
  // the registry.
  uint16_t IdOf(FarPtr table) {
    ScopedContext in(mm.m, sys);
    return Rec<ModuleCharacteristics>{table}.Get(mm.m, ModuleCharacteristics::moduleId);
  }
  // Without a list the second pointer is null, which registration accepts as a module that has no
  // binding list.
  uint16_t Register(FarPtr table, FarPtr list = {}) {
    return driver.Send(kRegisterModule, table, list).status;
  }
};

// ---- numbering ---------------------------------------------------------------------------

// 128 modules loaded one after the other each get the next number in their own table; the
// 129th is refused and changes nothing. A full registry answers GeneralFailure before any
// table is looked at, so even a request without a table gets it.
TEST(RegistryNumbering, ModulesGetOneTo128AndThe129thIsRefusedWithNothingChanged) {
  testing::LoadedManager mm;
  ASSERT_TRUE(mm.driver.installed);
  RegistryView view{mm};
  std::vector<ModuleDescription> descs;
  // Two of three modules are protocols with levels 2 + i % 4, so from 2 to 5. Module 7, for
  // example, gets 2 + 3 = 5, which is where the highest level expected below comes from.
  for (int i = 0; i < 128; ++i)
    descs.push_back(
        i % 3 == 0 ? Mac("MAC" + std::to_string(i))
                   : Protocol("P" + std::to_string(i), static_cast<uint8_t>(2 + i % 4), {"MAC0"}));
  const auto modules = modules::LoadModules(mm.k, descs);
  Machine& m = mm.m;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(i);
    // Loading order decides the number: modules[0] must hold number 1 and modules[127] number 128.
    const uint16_t n = static_cast<uint16_t>(i + 1);
    EXPECT_EQ(modules[i]->init().registrationStatus, kSuccess);
    // Needed for the reads below, which go through Table() and Slot() directly and so do not enter
    // a context by themselves.
    ScopedContext in(m, mm.k.SysInitContext());
    EXPECT_EQ(modules[i]->Table().Get(m, ModuleCharacteristics::moduleId), n);
    EXPECT_EQ(view.Slot(n).Get(m, ModuleSlot::characteristics), modules[i]->Characteristics());
    EXPECT_EQ(view.Slot(n).Get(m, ModuleSlot::bindingList), modules[i]->BindingListTable());
    EXPECT_EQ(view.Slot(n).Get(m, ModuleSlot::level), modules[i]->description().level);
  }
  EXPECT_EQ(view.Count(), 128);
  EXPECT_EQ(view.HighestLevel(), 5);

  const ByteVec before = view.Bytes();
  // Level 9 is above the 5 reached so far, so a refused registration that still raised
  // highestLevel would change the bytes compared below.
  ModuleDescription last = Protocol("LATE", 9, {"MAC0"});
  last.deviceName = "LATE$";
  modules::NetworkModule late(last);
  // The driver itself still installs when its registration is refused; the refusal shows only in
  // registrationStatus.
  ASSERT_TRUE(late.Load(mm.k).installed);
  EXPECT_EQ(late.init().registrationStatus, kGeneralFailure);
  EXPECT_EQ(view.Bytes(), before);  // moduleCount, highestLevel and every slot as they were
  {
    ScopedContext in(m, mm.k.SysInitContext());
    EXPECT_EQ(late.Table().Get(m, ModuleCharacteristics::moduleId), 0);
  }

  modules::ManagerClient c(mm.k, mm.k.SysInitContext(), false);
  ASSERT_EQ(c.Open(), 0);
  // Taken after Open, so that the difference below counts the access checks of the one request and
  // nothing else.
  const uint32_t checks = mm.k.Calls(platform::Service::VerifyAccess);
  EXPECT_EQ(c.Send(kRegisterModule).status, kGeneralFailure);
  // A single further check means that neither a table nor a list was verified. Had the missing
  // table been examined first, the status would have been InvalidParameter.
  EXPECT_EQ(mm.k.Calls(platform::Service::VerifyAccess), checks + 1);  // the block alone
  EXPECT_EQ(view.Bytes(), before);
}

// Registration does not look for a table it already holds. The second request takes slot 2 and
// writes 2 over the 1 in the table, while slot 1 goes on pointing to the same table.
TEST_F(RegistryTest, SameTableTwiceTakesTwoSlotsAndKeepsTheLaterNumber) {
  const FarPtr t = NewTable("TWICE", 2);
  ASSERT_EQ(Register(t), kSuccess);  // pointer2 null is accepted
  ASSERT_EQ(Register(t), kSuccess);
  EXPECT_EQ(IdOf(t), 2);
  EXPECT_EQ(view.Count(), 2);
  for (const uint16_t n : {uint16_t{1}, uint16_t{2}}) {
    EXPECT_EQ(view.SlotField(n, ModuleSlot::characteristics), t);
    // The null list is stored as null in the slot, not replaced by some default address.
    EXPECT_TRUE(view.SlotField(n, ModuleSlot::bindingList).IsNull());
    EXPECT_EQ(view.SlotField(n, ModuleSlot::level), 2);
    EXPECT_EQ(view.SlotField(n, ModuleSlot::binderCount), 0);
  }
}

TEST(RegistryLevels, HighestLevelIsTheLargestRegisteredAndOnlyGrows) {
  struct Case {
    const char* name;
    std::vector<uint8_t> levels;
    uint16_t highest;
  };
  // "5 then lower" fails if the last level simply replaced the highest one, and "255" covers the
  // largest value that a one-byte level can hold.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"3, 2, 5", {3, 2, 5}, 5},
      {"only MACs", {1, 1, 1}, 1},
      {"5 then lower", {5, 1, 0, 2}, 5},
      {"level 0 alone", {0}, 0},
      {"255", {2, 255, 3}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh manager, since highestLevel never falls and a value left by one case
    // would hide the result of the next.
    testing::LoadedManager mm;
    std::vector<ModuleDescription> descs;
    // Protocol() serves for level 1 as well, so that the level is the only thing that varies. The
    // modules of a case share the name "M", which does not keep them from being registered.
    for (uint8_t level : c.levels) descs.push_back(Protocol("M", level, {}));
    const auto modules = modules::LoadModules(mm.k, descs);
    EXPECT_EQ(RegistryView{mm}.HighestLevel(), c.highest);
  }
}

// ---- GetNextMac --------------------------------------------------------------------------

struct WalkTest : RegistryTest {
  std::vector<FarPtr> tables;  // tables[n - 1] is slot n

  // Five modules, MACs in slots 2 and 5.
  void SetUp() override {
    RegistryTest::SetUp();
    // Only level 1 counts as a MAC. The level 0 in slot 3 is there to show that a lower level is
    // passed over just like the higher ones.
    const std::vector<uint8_t> levels = {2, 1, 0, 3, 1};
    for (std::size_t i = 0; i < levels.size(); ++i) {
      tables.push_back(NewTable("M" + std::to_string(i + 1), levels[i]));
      // The tests rely on tables[n - 1] belonging to slot n, so one failed registration would
      // shift all numbers after it; the set-up stops there.
      ASSERT_EQ(Register(tables.back()), kSuccess);
    }
  }
  // Slot 0 stands for the end of the walk and maps to a null pointer, which is what the manager
  // returns there. A number beyond the registered five makes at() throw instead of reading outside
  // the vector.
  FarPtr TableOf(uint16_t n) const { return n == 0 ? FarPtr{} : tables.at(n - 1u); }
};

TEST_F(WalkTest, FromACursorGivesTheNextMacOrTheEnd) {
  struct Case {
    const char* name;
    uint16_t cursor;
    uint16_t slot;  // 0: the end of the walk
  };
  // The search starts at the slot after the cursor: 2 is itself a MAC but yields 5, and 5 yields
  // the end. A cursor beyond moduleCount is not an error. 0xFFFE is treated as such a cursor, so
  // the special meaning belongs to 0xFFFF alone.
  const std::vector<Case> cases = {
      {"from the start", 0, 2},
      {"from slot 1", 1, 2},
      {"from the first MAC", 2, 5},
      {"from a protocol", 3, 5},
      {"from the last MAC, at moduleCount", 5, 0},
      {"from just before it", 4, 5},
      {"beyond moduleCount", 6, 0},
      {"far beyond", 200, 0},
      {"just below the sentinel", 0xFFFE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both pointers go in with recognizable values. pointer1 must be overwritten in every case,
    // with null at the end of the walk, while pointer2 must come back as it was sent.
    const auto r =
        driver.Send(kGetNextMac, FarPtr{0x1111, 0x2222}, FarPtr{0x3333, 0x4444}, c.cursor);
    EXPECT_EQ(r.status, kSuccess);
    EXPECT_EQ(r.word1, c.slot);
    EXPECT_EQ(r.pointer1, TableOf(c.slot));
    EXPECT_EQ(r.pointer2, (FarPtr{0x3333, 0x4444}));
  }
}

TEST_F(WalkTest, AWholeWalkListsTheMacsInRegistrationOrder) {
  std::vector<uint16_t> seen;
  uint16_t cursor = 0;
  // The bound keeps a walk that never ends from hanging the test. Three requests are enough here:
  // cursor 0 gives 2, cursor 2 gives 5, and cursor 5 gives the end.
  for (int guard = 0; guard < 10; ++guard) {
    const auto r = driver.Send(kGetNextMac, {}, {}, cursor);
    ASSERT_EQ(r.status, kSuccess);
    // The status is success at the end too, so a caller recognizes the end by the null pointer.
    if (r.pointer1.IsNull()) {
      EXPECT_EQ(r.word1, 0);
      break;
    }
    seen.push_back(r.word1);
    // The number returned is used unchanged as the next cursor; adding 1 would skip a MAC in the
    // slot directly behind.
    cursor = r.word1;
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{2, 5}));
}

TEST_F(WalkTest, SentinelCursorLeavesTheBlockAsTheCallerSetIt) {
  // Not null, so that an untouched block can be told from the null pointer that marks the end of a
  // walk.
  const FarPtr p1{0xAAAA, 0xBBBB};
  const auto r = driver.Send(kGetNextMac, p1, {}, 0xFFFF);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.pointer1, p1);
  EXPECT_EQ(r.word1, 0xFFFF);
}

// The walk reads the level from the module's table now; binding keeps the copy taken at
// registration.
TEST_F(WalkTest, AModuleThatChangesItsLevelIsListedByTheNewOne) {
  {
    ScopedContext in(mm.m, sys);
    // Slots 1 and 2 swap roles in their tables, from levels 2 and 1 to 1 and 2. The registry is
    // not told about it.
    Rec<ModuleCharacteristics>{TableOf(1)}.Set(mm.m, ModuleCharacteristics::upperLevel, 1);
    Rec<ModuleCharacteristics>{TableOf(2)}.Set(mm.m, ModuleCharacteristics::upperLevel, 2);
  }
  const auto first = driver.Send(kGetNextMac, {}, {}, 0);
  EXPECT_EQ(first.word1, 1);
  EXPECT_EQ(first.pointer1, TableOf(1));
  // From cursor 1 the walk now passes slot 2, whose table says level 2, and reaches slot 5.
  EXPECT_EQ(driver.Send(kGetNextMac, {}, {}, 1).word1, 5);
  // The slots still hold the levels of registration, 2 and 1, the opposite of what the tables say
  // now.
  EXPECT_EQ(view.SlotField(1, ModuleSlot::level), 2);
  EXPECT_EQ(view.SlotField(2, ModuleSlot::level), 1);
}

// A program walks the MACs too: the tables lie in global memory it could not read itself,
// but the manager hands out only their addresses.
TEST_F(WalkTest, AProgramGetsTheSameWalk) {
  Context& program = mm.m.CreateContext("program", 3);
  modules::ManagerClient p(mm.k, program, true);
  ASSERT_EQ(p.Open(), 0);
  // Cursor 2 is the first MAC, so the answer is slot 5, the same as the driver gets for that
  // cursor.
  const auto r = p.Send(kGetNextMac, {}, {}, 2);
  EXPECT_EQ(r.status, kSuccess);
  EXPECT_EQ(r.word1, 5);
  EXPECT_EQ(r.pointer1, TableOf(5));
}

// ---- NamesEqual --------------------------------------------------------------------------

TEST(RegistryNames, NamesEqualFoldsOnlyAToZAndReadsNoBytePastTheField) {
  struct Case {
    const char* name;
    ByteVec a, b;  // each up to 16 bytes; the rest of the field is 0
    bool equal;
  };
  auto s = [](std::string_view t) { return ByteVec(t.begin(), t.end()); };
  // The pairs @ and `, [ and {, ^ and ~, and 0xC4 and 0xE4 each differ by 0x20, just as A and a
  // do. Folding by clearing that bit without a range check would call them equal. The 16-character
  // names fill the field and leave no NUL, so the comparison must also stop at the field's length.
  const std::vector<Case> cases = {
      {"case of a-z", s("Vector"), s("VECTOR"), true},
      {"identical", s("MAC1"), s("MAC1"), true},
      {"both empty", {}, {}, true},
      {"digits and marks kept", s("nw_1-x"), s("NW_1-X"), true},
      {"prefix", s("VECTO"), s("VECTOR"), false},
      {"empty against a name", {}, s("A"), false},
      {"0xE4 is not 0xC4", {0x41, 0xE4}, {0x41, 0xC4}, false},
      {"0xE4 equals itself", {0x41, 0xE4}, {0x41, 0xE4}, true},
      {"@ is not `", s("A@"), s("A`"), false},
      {"[ is not {", s("A["), s("A{"), false},
      {"^ is not ~", s("A^"), s("A~"), false},
      {"bytes behind the NUL", {0x41, 0x00, 0x58}, {0x61, 0x00, 0x59}, true},
      {"16 characters", s("ABCDEFGHIJKLMNOP"), s("abcdefghijklmnop"), true},
      {"16 characters, last differs", s("ABCDEFGHIJKLMNOP"), s("ABCDEFGHIJKLMNOQ"), false},
      {"15 and 16 characters", s("ABCDEFGHIJKLMNO"), s("ABCDEFGHIJKLMNOP"), false},
  };
  testing::LoadedManager mm;
  Machine& m = mm.m;
  Context& sys = mm.k.SysInitContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name fills a segment of exactly 16 bytes: a read behind the field faults.
    auto place = [&](const ByteVec& bytes) {
      // The segment ends with the field, so the 16-character cases cannot pass by finding a zero
      // byte behind it.
      const FarPtr p = mm.k.NewSegment(sys, interface::kNameSize, false);
      ScopedContext in(m, sys);
      ByteVec field(interface::kNameSize, 0);
      std::copy(bytes.begin(), bytes.end(), field.begin());
      m.WriteBlock(p, field.data(), interface::kNameSize);
      return p;
    };
    const FarPtr a = place(c.a), b = place(c.b);
    mm.AsDriver([&] {
      // Compared in both orders, because a comparison that stops at the end of its first name
      // would take "VECTO" for equal to "VECTOR" but not the other way round.
      EXPECT_EQ(registry::NamesEqual(m, a, b), c.equal);
      EXPECT_EQ(registry::NamesEqual(m, b, a), c.equal);
    });
  }
}

// ---- refused registrations ----------------------------------------------------------------

// Where a registration's tables cannot be kept and used, it is refused with
// InvalidParameter: nothing is registered and nothing is written into the module's table.
TEST(RegistryRefusal, TablesThatCannotBeKeptAreRefusedAndChangeNothing) {
  struct Setup {
    Context* caller;
    FarPtr table;
    FarPtr list;
    Context* owner;  // where the table's bytes can be read back, or null
  };
  // What a case may build from: one machine and its three contexts. It is made anew for each case,
  // so segments and registrations do not carry over.
  struct Env {
    testing::LoadedManager& mm;
    Context& sys;
    Context& program;
    Context& other;
    // A segment with a valid table at offset `at` (level 1, a name), in ctx's local table
    // or the global one.
    FarPtr Table(Context& ctx, bool local, uint16_t size = ModuleCharacteristics::kSize,
                 uint16_t at = 0) const {
      const FarPtr seg = mm.k.NewSegment(ctx, size, local);
      ScopedContext in(mm.m, ctx);
      const Rec<ModuleCharacteristics> r{seg + at};
      // The case that puts the table beyond the limit has no room for it, and writing there would
      // fault in the test itself. Such a table is left unwritten and only its address is used.
      if (mm.m.CanAccess(ctx, r.ptr, ModuleCharacteristics::kSize, true)) {
        r.Set(mm.m, ModuleCharacteristics::upperLevel, 1);
        // A recognizable number in place of an id: a refused registration must leave it, and an
        // accepted one replaces it with 1.
        r.Set(mm.m, ModuleCharacteristics::moduleId, 0x5A5A);
      }
      return r.ptr;
    }
    // A binding list in a segment of `size` bytes at `at`, with the count given.
    FarPtr List(Context& ctx, bool local, uint16_t size, uint16_t at, uint16_t count) const {
      const FarPtr seg = mm.k.NewSegment(ctx, size, local);
      ScopedContext in(mm.m, ctx);
      mm.m.Write16(seg + at, count);
      return seg + at;
    }
  };
  using Make = std::function<Setup(const Env&)>;
  struct Case {
    const char* name;
    Make make;
    uint16_t status;
  };
  constexpr uint16_t kTable = ModuleCharacteristics::kSize;
  const std::vector<Case> cases = {
      {.name = "null table",
       .make =
           [](const Env& e) {
             return Setup{.caller = &e.sys, .table = {}, .list = {}, .owner = nullptr};
           },
       .status = kInvalidParameter},
      {.name = "null selector with an offset",
       .make =
           [](const Env& e) {
             // The offset is 0x10 and the selector 0. The selector alone makes the pointer
             // unusable, so a test for an all-zero pointer would not be enough.
             return Setup{.caller = &e.sys, .table = FarPtr{0x10, 0}, .list = {}, .owner = nullptr};
           },
       .status = kInvalidParameter},
      {.name = "table one byte beyond the limit",
       .make =
           [](const Env& e) {
             // The table starts at offset 9 of a segment of kTable + 8 bytes, so its last byte
             // would be one past the end.
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false, kTable + 8, 9),
                          .list = {},
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "table ending at the limit",
       .make =
           [](const Env& e) {
             // Starting at 8, the table uses the segment's last byte, 8 + kTable - 1, and no more.
             // Together with the case above this fixes the limit check to the byte.
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false, kTable + 8, 8),
                          .list = {},
                          .owner = &e.sys};
           },
       .status = kSuccess},
      {.name = "table of another process",
       .make =
           [](const Env& e) {
             // The owner is the other process, since only in its context can the table's bytes be
             // read back for comparison.
             return Setup{
                 .caller = &e.sys, .table = e.Table(e.other, true), .list = {}, .owner = &e.other};
           },
       .status = kInvalidParameter},
      {.name = "table in the caller's own local table",
       .make =
           [](const Env& e) {
             // The caller can reach this table, yet it is refused: a local selector has its
             // meaning only while that process's local table is in force, and the registry keeps
             // the pointer beyond the request.
             return Setup{
                 .caller = &e.sys, .table = e.Table(e.sys, true), .list = {}, .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "read-only table",
       .make =
           [](const Env& e) {
             // Registration writes the module's number into the table, so being readable is not
             // enough.
             return Setup{.caller = &e.sys,
                          .table = e.mm.k.NewSegment(e.sys, kTable, false, false),
                          .list = {},
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "table the program has no privilege for",
       .make =
           [](const Env& e) {
             return Setup{
                 .caller = &e.program, .table = e.Table(e.sys, false), .list = {}, .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "released table",
       .make =
           [](const Env& e) {
             const FarPtr t = e.Table(e.sys, false);
             // Frees the memory behind the segment while the caller still holds its selector. With
             // nothing left to read back, the owner is null.
             e.mm.m.FreePhys(e.mm.m.DescriptorOf(platform::Selector{t.selector})->base);
             return Setup{.caller = &e.sys, .table = t, .list = {}, .owner = nullptr};
           },
       .status = kInvalidParameter},
      {.name = "list head beyond the limit",
       .make =
           [](const Env& e) {
             // In a segment of 8 bytes a count at offset 7 has its second byte outside. List() is
             // not used, as writing that count would fault.
             const FarPtr seg = e.mm.k.NewSegment(e.sys, 8, false);
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = seg + 7,
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "list entries beyond the limit",
       .make =
           [](const Env& e) {
             // A count of 2 needs 2 + 2 * 16 = 34 bytes. The segment has 33, so the head is
             // readable and only the last byte of the last entry is missing.
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = e.List(e.sys, false, 2 + 2 * 16 - 1, 0, 2),
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "list ending at the limit",
       .make =
           [](const Env& e) {
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = e.List(e.sys, false, 2 + 2 * 16, 0, 2),
                          .owner = &e.sys};
           },
       .status = kSuccess},
      {.name = "list of count 0 in two bytes",
       .make =
           [](const Env& e) {
             // An empty list needs no room beyond its count.
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = e.List(e.sys, false, 2, 0, 0),
                          .owner = &e.sys};
           },
       .status = kSuccess},
      {.name = "list longer than a segment",
       .make =
           [](const Env& e) {
             // 65535 entries need 2 + 65535 * 16 = 1048562 bytes. Cut to 16 bits that is 65522,
             // which would seem to fit in the 65535 bytes of the segment, so the length must be
             // computed in a wider type.
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = e.List(e.sys, false, 0xFFFF, 0, 0xFFFF),
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "list in a local table",
       .make =
           [](const Env& e) {
             // The same two-byte empty list is accepted from global memory, so the local selector
             // is the only reason for the refusal.
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = e.List(e.sys, true, 2, 0, 0),
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "list of another process",
       .make =
           [](const Env& e) {
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = e.List(e.other, true, 2, 0, 0),
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
      {.name = "list with a null selector",
       .make =
           [](const Env& e) {
             // Only a fully null pointer means "no list". With an offset of 2 and a null selector
             // it counts as a list that cannot be read.
             return Setup{.caller = &e.sys,
                          .table = e.Table(e.sys, false),
                          .list = FarPtr{2, 0},
                          .owner = &e.sys};
           },
       .status = kInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoadedManager mm;
    ASSERT_TRUE(mm.driver.installed);
    Env env{mm, mm.k.SysInitContext(), mm.m.CreateContext("program", 3),
            mm.m.CreateContext("other program", 3)};
    // Both callers' memory first: a selector released afterwards must not be given again.
    modules::ManagerClient driver(mm.k, env.sys, false);
    modules::ManagerClient program(mm.k, env.program, true);
    ASSERT_EQ(driver.Open(), 0);
    ASSERT_EQ(program.Open(), 0);
    const Setup s = c.make(env);
    // The request has to come from the context the case names, since access is judged by the
    // caller's rights.
    modules::ManagerClient& client = s.caller == &env.sys ? driver : program;
    RegistryView view{mm};
    // Taken after the case has built its memory, so that the comparison covers the request alone.
    const ByteVec before = view.Bytes();
    // Gives no bytes where the table has no owner or cannot be read in full; the comparison for
    // such a case is then empty against empty. Only read access is asked for, so the read-only
    // table is compared too.
    auto tableBytes = [&] {
      return s.owner && mm.m.CanAccess(*s.owner, s.table, kTable, false)
                 ? ReadBytes(mm.m, *s.owner, s.table, kTable)
                 : ByteVec{};
    };
    const ByteVec tableBefore = tableBytes();

    const auto r = client.Send(kRegisterModule, s.table, s.list);
    // A refusal is reported in the block's status. The call that carries the block succeeds either
    // way.
    EXPECT_EQ(r.ioctlResult, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.status == kSuccess) {
      EXPECT_EQ(view.Count(), 1);
      // Each case that expects success must name an owner, because the pointer is followed here
      // without a check.
      ScopedContext in(mm.m, *s.owner);
      EXPECT_EQ(mm.m.Read16(s.table + ModuleCharacteristics::moduleId.offset), 1);
    } else {
      EXPECT_EQ(view.Bytes(), before);
      EXPECT_EQ(tableBytes(), tableBefore);
    }
  }
}

// ---- both request paths ---------------------------------------------------------------------

// The same registrations and walks through DosDevIOCtl and through ManagerEntry, each on a
// machine of its own, leave the same blocks, tables and registry.
TEST(RegistryPaths, SameRequestsGiveTheSameResultsOnBothPaths) {
  struct Outcome {
    std::vector<ByteVec> blocks;
    ByteVec registry;
    std::vector<ByteVec> tables;
    // Compares the members in turn, so a single differing byte in a block, the registry or a table
    // makes the outcomes unequal.
    bool operator==(const Outcome&) const = default;
  };
  // The blocks and the registry contain far pointers, so two runs compare equal only if both
  // allocate the same segments in the same order. Everything but the sending of the steps is
  // therefore the same for both paths.
  auto run = [](testing::Path path) {
    testing::LoadedManager mm;
    Context& sys = mm.k.SysInitContext();
    modules::ManagerClient c(mm.k, sys, false);
    EXPECT_EQ(c.Open(), 0);
    EXPECT_TRUE(c.Link());
    std::vector<FarPtr> tables;
    for (const uint8_t level : {uint8_t{1}, uint8_t{2}, uint8_t{1}}) {
      tables.push_back(mm.k.NewSegment(sys, ModuleCharacteristics::kSize, false));
      ScopedContext in(mm.m, sys);
      mm.m.Write8(tables.back() + ModuleCharacteristics::upperLevel.offset, level);
    }
    const FarPtr list = mm.k.NewSegment(sys, BindingList::kSize, false);
    // Refused requests use up no number, so the three tables become modules 1, 2 and 3, with MACs
    // in 1 and 3. The third table is refused once for its list and then accepted without one,
    // which shows that a refusal leaves nothing behind that blocks a later attempt.
    const std::vector<testing::RequestStep> steps = {
        {kRegisterModule, tables[0], {}, 7},
        {kRegisterModule, {}, {}, 0},  // refused: no table
        {kRegisterModule, tables[1], list, 0},
        {kRegisterModule, tables[2], FarPtr{1, 0}, 0},  // refused: the list
        {kRegisterModule, tables[2], {}, 0},
        {kGetNextMac, {}, {}, 0},
        {kGetNextMac, {}, {}, 1},
        {kGetNextMac, {}, {}, 3},
        {kGetNextMac, {9, 9}, {}, 0xFFFF},
    };
    Outcome out;
    for (const testing::RequestStep& s : steps) {
      EXPECT_EQ(testing::SendOn(c, path, s).ioctlResult, 0);
      // The block is copied right after its step, while it still holds that step's answer.
      out.blocks.push_back(ReadBytes(mm.m, sys, c.Block(), interface::ManagerRequest::kSize));
    }
    out.registry = RegistryView{mm}.Bytes();
    for (const FarPtr t : tables)
      out.tables.push_back(ReadBytes(mm.m, sys, t, ModuleCharacteristics::kSize));
    return out;
  };
  const Outcome viaIoctl = run(testing::Path::Ioctl);
  const Outcome direct = run(testing::Path::Direct);
  EXPECT_EQ(viaIoctl, direct);
  // And what they agree on is right: statuses 0, 7, 0, 7, 0 and the two MACs.
  ASSERT_EQ(viaIoctl.blocks.size(), 9u);
  // Puts the status together from bytes 2 and 3 of the block, low byte first: 07 00 reads as 7.
  // Working on raw bytes keeps the check independent of the record's accessors.
  auto status = [&](std::size_t i) {
    return static_cast<uint16_t>(viaIoctl.blocks[i][2] | (viaIoctl.blocks[i][3] << 8));
  };
  // word1 lies in bytes 12 and 13, in the same byte order.
  auto word1 = [&](std::size_t i) {
    return static_cast<uint16_t>(viaIoctl.blocks[i][12] | (viaIoctl.blocks[i][13] << 8));
  };
  EXPECT_EQ(
      (std::vector<uint16_t>{status(0), status(1), status(2), status(3), status(4)}),
      (std::vector<uint16_t>{kSuccess, kInvalidParameter, kSuccess, kInvalidParameter, kSuccess}));
  // Steps 5 to 8 are the walks: cursor 0 gives module 1, cursor 1 passes the protocol and gives 3,
  // cursor 3 gives the end, and the sentinel comes back unchanged.
  EXPECT_EQ(word1(5), 1);
  EXPECT_EQ(word1(6), 3);
  EXPECT_EQ(word1(7), 0);
  EXPECT_EQ(word1(8), 0xFFFF);
}

}  // namespace
}  // namespace quillor
