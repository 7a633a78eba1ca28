// The registry's own records as they lie in the manager's data segment, written through
// their layouts into simulated memory and compared byte by byte with their offsets and
// widths.
#include "registry/registry_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/data_segment.h"
#include "support/layout_cases.h"
#include "support/loaded_manager.h"

namespace quillor {
namespace {

using platform::FarPtr;
using platform::Rec;
using platform::ScopedContext;
using testing::ExpectLayout;
using testing::F;
namespace r = registry;

TEST(RecordLayouts, RegistryAndSlot) {
  using S = r::ModuleSlot;
  ExpectLayout<S>(11, {
                          F<S>("level", 0, 1, S::level),
                          F<S>("binderCount", 1, 1, S::binderCount),
                          F<S>("vectorIndex", 2, 1, S::vectorIndex),
                          F<S>("characteristics", 3, 4, S::characteristics),
                          F<S>("bindingList", 7, 4, S::bindingList),
                      });
  using R = r::ModuleRegistry;
  EXPECT_EQ(R::kSize, 4 + 128 * 11);
  EXPECT_EQ(R::moduleCount.offset, 0);
  EXPECT_EQ(R::highestLevel.offset, 2);
  // Slot n (1 to 128) is element n - 1.
  const Rec<R> reg{FarPtr{0x100, 0x18}};
  EXPECT_EQ(reg.Elem(R::slots, 0).ptr, (FarPtr{0x104, 0x18}));
  EXPECT_EQ(reg.Elem(R::slots, 127).ptr, (FarPtr{0x104 + 127 * 11, 0x18}));
  // At load the registry is all zero.
  testing::LoadedManager mm;
  ScopedContext in(mm.m, mm.k.SysInitContext());
  std::vector<uint8_t> bytes(R::kSize);
  mm.m.ReadBlock(mm.Data().Sub(driver::ManagerData::registry).ptr, bytes.data(), R::kSize);
  EXPECT_EQ(bytes, std::vector<uint8_t>(R::kSize, 0));
}

}  // namespace
}  // namespace quillor
