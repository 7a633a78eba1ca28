// The records exchanged with network modules, written through their layouts into
// simulated memory and compared byte by byte with the offsets and widths of the interface
// tables.
#include "interface/records.h"

#include <gtest/gtest.h>

#include "interface/frames.h"
#include "support/layout_cases.h"

namespace quillor {
namespace {

using testing::ExpectLayout;
using testing::F;
namespace r = interface;

// The rows leave no gap: each field begins where the one before it ends, from tableSize at 0x00 to
// the last eight bytes at 0x38, which end at 0x40, the 64 bytes of the table. A field added or
// widened would shift what follows it, and modules hold these offsets in their own code.
TEST(RecordLayouts, ModuleCharacteristics) {
  using C = r::ModuleCharacteristics;
  // The unnamed words at 0x02 and 0x04 and the bytes at 0x38 are listed too, so that the rows
  // account for the whole table and not only for the named fields.
  ExpectLayout<C>(64, {
                          F<C>("tableSize", 0x00, 2, C::tableSize),
                          F<C>("word at 0x02", 0x02, 2, C::word02),
                          F<C>("word at 0x04", 0x04, 2, C::word04),
                          F<C>("versionMajor", 0x06, 1, C::versionMajor),
                          F<C>("versionMinor", 0x07, 1, C::versionMinor),
                          F<C>("moduleFlags", 0x08, 4, C::moduleFlags),
                          F<C>("moduleName", 0x0C, 16, C::moduleName),
                          F<C>("upperLevel", 0x1C, 1, C::upperLevel),
                          F<C>("upperType", 0x1D, 1, C::upperType),
                          F<C>("lowerLevel", 0x1E, 1, C::lowerLevel),
                          F<C>("lowerType", 0x1F, 1, C::lowerType),
                          F<C>("moduleId", 0x20, 2, C::moduleId),
                          F<C>("dataSegment", 0x22, 2, C::dataSegment),
                          F<C>("systemRequest", 0x24, 4, C::systemRequest),
                          F<C>("serviceCharacteristics", 0x28, 4, C::serviceCharacteristics),
                          F<C>("serviceStatus", 0x2C, 4, C::serviceStatus),
                          F<C>("upperDispatch", 0x30, 4, C::upperDispatch),
                          F<C>("lowerDispatch", 0x34, 4, C::lowerDispatch),
                          F<C>("bytes at 0x38", 0x38, 8, C::reserved38),
                      });
}

// Seven slots of four bytes make 28. The entry kinds test takes the six slots behind owner as far
// pointers to entries, so the order here is also the order in which a fill visits them.
TEST(RecordLayouts, UpperDispatch) {
  using U = r::UpperDispatch;
  ExpectLayout<U>(28, {
                          F<U>("owner", 0x00, 4, U::owner),
                          F<U>("Request", 0x04, 4, U::Request),
                          F<U>("TransmitChain", 0x08, 4, U::TransmitChain),
                          F<U>("TransferData", 0x0C, 4, U::TransferData),
                          F<U>("ReceiveRelease", 0x10, 4, U::ReceiveRelease),
                          F<U>("IndicationOn", 0x14, 4, U::IndicationOn),
                          F<U>("IndicationOff", 0x18, 4, U::IndicationOff),
                      });
}

// Eight slots of four bytes make 32. InterfaceFlags sits between owner and the entries, so the
// first entry lies at 0x08 here and not at 0x04 as in the upper table; code that walks the entries
// of both tables must start at different offsets.
TEST(RecordLayouts, LowerDispatch) {
  using L = r::LowerDispatch;
  ExpectLayout<L>(32, {
                          F<L>("owner", 0x00, 4, L::owner),
                          F<L>("InterfaceFlags", 0x04, 4, L::InterfaceFlags),
                          F<L>("RequestConfirm", 0x08, 4, L::RequestConfirm),
                          F<L>("TransmitConfirm", 0x0C, 4, L::TransmitConfirm),
                          F<L>("ReceiveLookahead", 0x10, 4, L::ReceiveLookahead),
                          F<L>("IndicationComplete", 0x14, 4, L::IndicationComplete),
                          F<L>("ReceiveChain", 0x18, 4, L::ReceiveChain),
                          F<L>("Status", 0x1C, 4, L::Status),
                      });
}

// A binding list is a count followed by a run of names, so its fixed part is only two bytes and
// the names are reached by NameOffset instead of a field.
TEST(RecordLayouts, BindingListAndFailingModules) {
  using B = r::BindingList;
  ExpectLayout<B>(2, {F<B>("count", 0x00, 2, B::count)});
  // Names are 16 bytes wide and start behind the two-byte count: name i lies at 2 + 16 * i, so
  // name 1 is at 18 (0x12) and name 5 at 82 (0x52).
  EXPECT_EQ(B::NameOffset(0), 0x02);
  EXPECT_EQ(B::NameOffset(1), 0x12);
  EXPECT_EQ(B::NameOffset(5), 0x52);
  using M = r::FailingModules;
  ExpectLayout<M>(
      32, {F<M>("upperName", 0x00, 16, M::upperName), F<M>("lowerName", 0x10, 16, M::lowerName)});
}

// The frame as the called entry finds it: targetDS was pushed last and lies first; each far
// pointer was pushed selector first and lies offset first.
TEST(RecordLayouts, SystemRequestFrame) {
  using S = r::SystemRequestFrame;
  // The widths 2 + 2 + 2 + 4 + 4 add up to 14, the bytes a SystemRequest entry removes from the
  // stack. Reading upwards gives the arguments in the reverse of the order pushed, with param1
  // last at 0x0A.
  ExpectLayout<S>(14, {
                          F<S>("targetDS", 0x00, 2, S::targetDS),
                          F<S>("opcode", 0x02, 2, S::opcode),
                          F<S>("param3", 0x04, 2, S::param3),
                          F<S>("param2", 0x06, 4, S::param2),
                          F<S>("param1", 0x0A, 4, S::param1),
                      });
}

// The two words of a MAC's service tables that a vector tests.
TEST(RecordLayouts, ServiceTables) {
  using C = r::ServiceCharacteristics;
  // Only the word at 0x40 is tested here; the 64 bytes before it are one block that belongs to the
  // MAC, and they must keep that size for the flags to be found.
  ExpectLayout<C>(0x42, {F<C>("MAC's own", 0x00, 0x40, C::macOwned),
                         F<C>("serviceFlags", 0x40, 2, C::serviceFlags)});
  EXPECT_EQ(C::kOffersOpenAdapter, 0x800);
  using S = r::ServiceStatus;
  // The same scheme with a block of six bytes: macStatus follows at 0x06 and ends the eight-byte
  // record.
  ExpectLayout<S>(
      8, {F<S>("MAC's own", 0x00, 6, S::macOwned), F<S>("macStatus", 0x06, 2, S::macStatus)});
  EXPECT_EQ(S::kOpen, 0x10);
}

// The status codes and SystemRequest opcodes are part of the interface with the modules.
static_assert(r::Code(r::Status::Success) == 0x00 && r::Code(r::Status::RequestQueued) == 0x02 &&
              r::Code(r::Status::FrameNotRecognized) == 0x03 &&
              r::Code(r::Status::ForwardFrame) == 0x05 &&
              r::Code(r::Status::InvalidParameter) == 0x07 &&
              r::Code(r::Status::InvalidFunction) == 0x08 &&
              r::Code(r::Status::NotSupported) == 0x09 &&
              r::Code(r::Status::AlreadyStarted) == 0x20 &&
              r::Code(r::Status::IncompleteBinding) == 0x21 &&
              r::Code(r::Status::NoBinding) == 0x29 && r::Code(r::Status::GeneralFailure) == 0xFF);
// The opcodes are passed as plain words in the frame's opcode field, so their numbers are fixed by
// the interface and cannot be renumbered on this side alone.
static_assert(r::system_request::kInitiateBind == 1 && r::system_request::kBind == 2);

}  // namespace
}  // namespace quillor
