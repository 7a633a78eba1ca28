// The driver loader: a module's two segment images become a device of the machine in three
// steps. Mapping gives the segments memory and global selectors, binds the entries, applies
// the import and data-selector fixups, fills the selector words of the device header and
// registers the device under its header name. Initialization sends the initialization packet in the
// system-initialization process. Then the driver is kept, shrunk to the code end and data
// end it answered, or, on a status with the error bit, discarded.
#include <stdexcept>

#include "kernel/kernel.h"
#include "machine/record.h"

namespace quillor::platform {

LoadedDriver Kernel::LoadDriver(const ModuleImage& image, std::string_view loadLine,
                                const InitObserver& answered) {
  LoadedDriver out;
  const DeviceInfo dev = MapDriver(image, &out);
  const InitAnswer answer = InitializeDriver(dev, loadLine);
  out.status = answer.status;
  out.unitCount = answer.unitCount;
  out.codeEnd = answer.codeEnd;
  out.dataEnd = answer.dataEnd;
  if (answered) answered(out);
  KeepOrDiscard(image, dev, answer, &out);
  return out;
}

DeviceInfo Kernel::MapDriver(const ModuleImage& image, LoadedDriver* out) {
  if (image.code.empty() || image.code.size() > 0x10000 || image.data.size() < DeviceHeader::kSize ||
      image.data.size() > 0x10000)
    throw std::invalid_argument("module image with segments of impossible size");
  const auto codePhys = m_.AllocPhys(static_cast<uint32_t>(image.code.size()), true);
  const auto dataPhys = m_.AllocPhys(static_cast<uint32_t>(image.data.size()), true);
  if (!codePhys || !dataPhys) throw std::runtime_error("no memory to load " + image.name);
  m_.PhysWrite(*codePhys, image.code.data(), static_cast<uint32_t>(image.code.size()));
  m_.PhysWrite(*dataPhys, image.data.data(), static_cast<uint32_t>(image.data.size()));
  out->codePhys = *codePhys;
  out->dataPhys = *dataPhys;
  out->cs = m_.AllocGdt(*codePhys, static_cast<uint16_t>(image.code.size() - 1),
                        SegmentType::CodeExecuteRead, 0);
  out->ds = m_.AllocGdt(*dataPhys, static_cast<uint16_t>(image.data.size() - 1),
                        SegmentType::DataReadWrite, 0);
  m_.BindEntries(out->cs, image.entries);
  for (const auto& [offset, importName] : image.imports) {
    const auto target = Import(importName);
    if (!target || uint32_t{offset} + 4 > image.code.size())
      throw std::invalid_argument("unresolved import " + importName + " in " + image.name);
    const uint32_t raw = target->Raw();
    const uint8_t bytes[4] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                              static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)};
    m_.PhysWrite(*codePhys + offset, bytes, 4);
  }
  for (const uint16_t offset : image.dataSelectorFixups) {
    if (uint32_t{offset} + 2 > image.code.size())
      throw std::invalid_argument("data-selector fixup beyond the code of " + image.name);
    const uint8_t bytes[2] = {static_cast<uint8_t>(out->ds.raw),
                              static_cast<uint8_t>(out->ds.raw >> 8)};
    m_.PhysWrite(*codePhys + offset, bytes, 2);
  }

  // The platform fills in the selector words of the header.
  Rec<DeviceHeader> h{FarPtr{0, out->ds.raw}};
  h.Set(m_, DeviceHeader::protCodeSelector, out->cs.raw);
  h.Set(m_, DeviceHeader::protDataSelector, out->ds.raw);
  h.Set(m_, DeviceHeader::realCodeSegment, static_cast<uint16_t>(*codePhys >> 4));
  h.Set(m_, DeviceHeader::realDataSegment, static_cast<uint16_t>(*dataPhys >> 4));
  const auto rawName = h.GetBytes(m_, DeviceHeader::name);
  DeviceInfo dev{std::string(rawName.begin(), rawName.end()), out->cs, out->ds,
                 h.Get(m_, DeviceHeader::attribute), h.Get(m_, DeviceHeader::strategy)};
  RemoveDevice(dev.name);
  devices_.push_back(dev);
  return dev;
}

Kernel::InitAnswer Kernel::InitializeDriver(const DeviceInfo& dev, std::string_view loadLine) {
  const FarPtr line = NewString(m_.KernelContext(), loadLine, false);
  InitAnswer answer;
  {
    // Every driver initializes in the one system-initialization process.
    const ScopedContext in(m_, *sysInit_);
    answer.status = SendPacket(
        dev, command::kInit, InitPacket::kSize,
        [&](FarPtr p) {
          Rec<InitPacket> init{p};
          init.Set(m_, InitPacket::devHlp, devHlpEntry_);
          init.Set(m_, InitPacket::loadLine, line);
        },
        [&](FarPtr p, uint16_t) {
          // On return the bytes that held the DevHlp address hold the two ends.
          const Rec<InitPacket> init{p};
          answer.codeEnd = init.Get(m_, InitPacket::codeEnd);
          answer.dataEnd = init.Get(m_, InitPacket::dataEnd);
          answer.unitCount = init.Get(m_, InitPacket::units);
        });
  }
  if (const auto d = m_.DescriptorOf(Selector{line.selector})) m_.FreePhys(d->base);
  return answer;
}

void Kernel::KeepOrDiscard(const ModuleImage& image, const DeviceInfo& dev,
                           const InitAnswer& answer, LoadedDriver* out) {
  if ((answer.status & packet_status::kError) == 0) {
    out->installed = true;
    // Keep only what lies before the two ends. An end of 0, or one beyond the segment,
    // keeps the whole segment: a segment only ever shrinks to its end.
    if (answer.codeEnd != 0 && answer.codeEnd < image.code.size())
      m_.SetLimit(out->cs, static_cast<uint16_t>(answer.codeEnd - 1));
    if (answer.dataEnd != 0 && answer.dataEnd < image.data.size())
      m_.SetLimit(out->ds, static_cast<uint16_t>(answer.dataEnd - 1));
    recorder_.Add(Event{Event::Kind::Load, Service::kCount, m_.CurrentContext().id, out->status,
                        "installed " + dev.name, {}});
  } else {
    RemoveDevice(dev.name);
    m_.FreePhys(out->codePhys);  // also ends every selector that maps the segments
    m_.FreePhys(out->dataPhys);
    recorder_.Add(Event{Event::Kind::Load, Service::kCount, m_.CurrentContext().id, out->status,
                        "discarded " + dev.name, {}});
  }
}

}  // namespace quillor::platform
