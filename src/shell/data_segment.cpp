/*
 * Produces the data segment's starting contents as one byte vector, with every position taken from
 * the ManagerData layout. The vector starts zeroed, so only fields with another starting value
 * need a write. ImageWriter stores numbers low byte first and does no bounds checks.
 */
#include "shell/data_segment.h"

#include <string_view>

#include "shell/code_layout.h"

namespace quillor::shell {

namespace {
struct ImageWriter {
  std::vector<uint8_t>& bytes;
  // Low byte first: 0x80C0 is stored as C0, then 80.
  void Put16(uint16_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Put32(uint16_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // A terminated string; the field is sized for it.
  void PutText(uint16_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) bytes[at + i] = static_cast<uint8_t>(text[i]);
    // Takes one byte more than the text, so "VECTOR" fills all 7 bytes of its field; a longer text
    // would run into the next field.
    bytes[at + text.size()] = 0;
  }
};
}  // namespace

std::vector<uint8_t> BuildDataImage() {
  using platform::DeviceHeader;
  std::vector<uint8_t> bytes(ManagerData::kSize, 0);
  ImageWriter w{bytes};

  const uint16_t h = ManagerData::header.offset;
  w.Put32(h + DeviceHeader::next.offset, 0xFFFFFFFF);
  w.Put16(h + DeviceHeader::attribute.offset, 0x80C0);
  w.Put16(h + DeviceHeader::strategy.offset, OffsetOf(RoutineId::Strategy));
  w.Put16(h + DeviceHeader::interDriverEntry.offset, 0);
  constexpr std::string_view kName = "QUILLOR$";  // exactly 8 characters, no terminator
  // Not PutText: its NUL would land one byte behind the 8-byte name.
  for (std::size_t i = 0; i < kName.size(); ++i)
    bytes[h + DeviceHeader::name.offset + i] = static_cast<uint8_t>(kName[i]);

  // The flag starts at 1 because IssueInitiateBind only clears it.
  w.Put16(ManagerData::engine.offset + registry::EngineState::noBindIssued.offset, 1);

  const uint16_t msg = ManagerData::messages.offset;
  w.PutText(msg + startup::MessageState::deviceName.offset, "dessik$$");
  w.PutText(msg + startup::MessageState::componentName.offset, "quillor$");
  w.PutText(msg + startup::MessageState::messageFile.offset, "kvd.msg");
  w.PutText(msg + startup::MessageState::logFile.offset, "morvane.log");

  w.PutText(ManagerData::vectorName.offset, "VECTOR");
  w.PutText(ManagerData::defaultPath.offset, "\\TARVIK\\PROTOCOL.INI");
  w.PutText(ManagerData::iniName.offset, "PROTOCOL.INI");
  return bytes;
}

}  // namespace quillor::shell
