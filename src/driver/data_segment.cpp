#include "driver/data_segment.h"

#include <string_view>

#include "driver/code_segment.h"
#include "interface/request.h"
#include "machine/segment_image.h"

namespace quillor::driver {

using interface::kDeviceName;

// The logging device is told the message file that retrieval is given: the last word of the
// version-identification text.
static_assert(std::string_view{report::kMessageFileName} == kMessageFileWord);

std::vector<uint8_t> BuildDataImage() {
  using platform::DeviceHeader;
  std::vector<uint8_t> bytes(ManagerData::kSize, 0);
  const platform::SegmentImage<ManagerData> image{bytes};

  const auto header = image.At(ManagerData::header);
  header.Put(DeviceHeader::next, platform::FarPtr::FromRaw(0xFFFFFFFF));
  header.Put(DeviceHeader::attribute, kDeviceAttribute);
  header.Put(DeviceHeader::strategy, OffsetOf(RoutineId::Strategy));
  header.Put(DeviceHeader::interDriverEntry, 0);
  // Exactly 8 characters, no terminator.
  header.PutBytes(DeviceHeader::name, kDeviceName);

  image.At(ManagerData::engine).Put(registry::EngineState::noBindIssued, 1);

  const auto messages = image.At(ManagerData::messages);
  messages.PutText(report::MessageState::deviceName, platform::kLoggingDeviceName);
  messages.PutText(report::MessageState::componentName, report::kComponentName);
  messages.PutText(report::MessageState::messageFile, report::kMessageFileName);
  messages.PutText(report::MessageState::logFile, report::kLogFileName);

  // Where the entry points of the vector records lie, for the start-up fill to read.
  const auto stubs = image.At(ManagerData::stubTable);
  for (uint16_t k = 0; k < interface::kEntryKinds; ++k) {
    const auto kind = static_cast<interface::EntryKind>(k);
    for (uint16_t v = 0; v < interface::kVectorCount; ++v)
      stubs.Elem(vector::StubOffsetTable::entries, vector::StubOffsetTable::Index(kind, v))
          .Put(vector::StubOffsetEntry::offset, StubOffset(kind, v));
  }

  image.PutText(ManagerData::vectorName, kVectorName);
  image.PutText(ManagerData::defaultPath, kDefaultConfigPath);
  image.PutText(ManagerData::iniName, kConfigFileName);
  return bytes;
}

}  // namespace quillor::driver
