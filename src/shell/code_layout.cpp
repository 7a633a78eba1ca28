/*
 * Lays out the starting bytes of the manager's code segment and, at run time, works on that
 * segment through CS. ImportsOf reads its far pointers from the import table that BuildCodeImage
 * leaves zeroed, so CS must already select the manager's code.
 */
#include "shell/code_layout.h"

#include <algorithm>

#include "platform/types.h"

namespace quillor::shell {

std::vector<uint8_t> BuildCodeImage() {
  std::vector<uint8_t> code(kCodeSize, 0xCC);
  std::fill_n(code.begin() + OffsetOf(RoutineId::Imports), RoutineSize(RoutineId::Imports), 0);
  const uint16_t texts = OffsetOf(RoutineId::Texts);
  std::copy(kVersionText.begin(), kVersionText.end(), code.begin() + texts);
  // The terminator has to be written, since the fill around the text is 0xCC, not zero.
  code[texts + kVersionText.size()] = 0;
  return code;
}

platform::DosImports ImportsOf(platform::Machine& m) {
  const uint16_t cs = m.cpu().cs;
  auto at = [&](Import i) {
    return m.ReadFar(platform::FarPtr{
        static_cast<uint16_t>(OffsetOf(RoutineId::Imports) + 4 * static_cast<uint16_t>(i)), cs});
  };
  return platform::DosImports{at(Import::Open),     at(Import::Read),
                              at(Import::Write),    at(Import::Close),
                              at(Import::DevIOCtl), at(Import::GetMessage),
                              at(Import::PutMessage), at(Import::ChgFilePtr)};
}

// Always throws. The descriptor is tested for presence before its code flag is read; a present
// code segment is reported as BeyondLimit.
void FetchFault(platform::Machine& m, RoutineId r) {
  const uint16_t cs = m.cpu().cs;
  const uint16_t offset = OffsetOf(r);
  const auto d = m.DescriptorOf(platform::Selector{cs});
  throw platform::ProtectionFault(cs, offset, 1, platform::AccessKind::Execute,
                                  !d         ? platform::FaultKind::InvalidSelector
                                  : !d->code ? platform::FaultKind::NotCode
                                             : platform::FaultKind::BeyondLimit);
}

}  // namespace quillor::shell
