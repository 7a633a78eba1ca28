// Devices of the simulated platform: the devices known by the names of their headers,
// devices whose strategy is host code, the request packets the kernel builds in its packet
// area, the read and write packets of device handles, and DosDevIOCtl.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "kernel/kernel.h"
#include "machine/hex.h"
#include "machine/record.h"

namespace quillor::platform {

namespace {

constexpr uint16_t kHostStrategyBase = 0x0400;  // one entry per host device, 16 apart

// A device name without the optional "\DEV\" in front.
std::string_view BareDeviceName(std::string_view name) {
  if (name.size() > 5) {
    std::string prefix(name.substr(0, 5));
    for (auto& ch : prefix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (prefix == "\\DEV\\") return name.substr(5);
  }
  return name;
}

// The 8 characters a device is known by: upper case, padded with blanks.
std::string DeviceKey(std::string_view name) {
  const std::string_view n = BareDeviceName(name);
  std::string key(n.substr(0, std::min<std::size_t>(n.size(), 8)));
  key.resize(8, ' ');
  for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return key;
}

}  // namespace

// ---- the devices ---------------------------------------------------------------------------

const DeviceInfo* Kernel::FindDevice(std::string_view name) const {
  // A device name has at most 8 characters; a longer name is never one.
  if (BareDeviceName(name).size() > 8) return nullptr;
  const std::string key = DeviceKey(name);
  for (const auto& d : devices_) {
    if (DeviceKey(d.name) == key) return &d;
  }
  return nullptr;
}

void Kernel::RemoveDevice(std::string_view name) {
  const std::string key = DeviceKey(name);
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                [&](const DeviceInfo& d) { return DeviceKey(d.name) == key; }),
                 devices_.end());
}

void Kernel::AddHostDevice(std::string_view name, uint16_t attribute,
                           std::function<void(Machine&, FarPtr packet)> strategy) {
  RemoveDevice(name);
  static_assert(DeviceHeader::kSize <= 32);
  const FarPtr data = NewSegment(m_.KernelContext(), 32, false);
  std::string padded(name.substr(0, std::min<std::size_t>(name.size(), 8)));
  padded.resize(8, ' ');
  uint16_t offset = kHostStrategyBase;
  while (m_.IsEntry(FarPtr{offset, kernelCode_.raw})) offset = static_cast<uint16_t>(offset + 16);
  Rec<DeviceHeader> h{data};
  h.Set(m_, DeviceHeader::next, FarPtr::FromRaw(0xFFFFFFFF));
  h.Set(m_, DeviceHeader::attribute, attribute);
  h.Set(m_, DeviceHeader::strategy, offset);
  std::array<uint8_t, 8> raw{};
  std::copy(padded.begin(), padded.end(), raw.begin());
  h.SetBytes(m_, DeviceHeader::name, raw);
  h.Set(m_, DeviceHeader::protCodeSelector, kernelCode_.raw);
  h.Set(m_, DeviceHeader::protDataSelector, data.selector);
  m_.BindEntries(kernelCode_,
                 {{offset, [fn = std::move(strategy)](Machine& m) {
                     fn(m, FarPtr{m.cpu().bx, m.cpu().es});
                     m.Return(m.cpu().ax, 0);
                   }}});
  devices_.push_back(DeviceInfo{padded, kernelCode_, Selector{data.selector}, attribute, offset});
}

// ---- request packets -----------------------------------------------------------------------

uint16_t Kernel::SendPacket(const DeviceInfo& dev, uint8_t cmd, uint16_t size,
                            const std::function<void(FarPtr packet)>& fill,
                            const std::function<void(FarPtr packet, uint16_t status)>& read) {
  if (packetDepth_ >= kPacketSlots) throw std::runtime_error("request packets nested too deep");
  // A copy: a strategy routine may add or remove devices, and the list moves.
  const DeviceInfo target = dev;
  if (size > kLargestPacket) throw std::invalid_argument("packet too large");
  const FarPtr packet{static_cast<uint16_t>(packetDepth_ * kLargestPacket), packetArea_.raw};
  ++packetDepth_;
  struct Release {
    uint16_t& depth;
    ~Release() { --depth; }
  } release{packetDepth_};

  m_.FillBlock(packet, 0, kLargestPacket);
  Rec<RequestHeader> h{packet};
  h.Set(m_, RequestHeader::length, static_cast<uint8_t>(size));
  h.Set(m_, RequestHeader::command, cmd);
  if (fill) fill(packet);
  std::vector<uint8_t> bytes(size);
  m_.ReadBlock(packet, bytes.data(), size);

  // The platform calls the strategy routine with ES:BX = packet and DS = the device's data,
  // keeping its own ES, BX and DS on the stack across the call.
  // A fault in the strategy routine unwinds past this with the registers and the stack as
  // they were before.
  Cpu& c = m_.cpu();
  const ScopedSegments unwound(m_, true);
  const uint16_t sp = c.sp, bx = c.bx;
  try {
    m_.PushSegment(SegmentName::Es);
    m_.Push16(c.bx);
    m_.PushSegment(SegmentName::Ds);
    m_.LoadEs(packet.selector);
    c.bx = packet.offset;
    m_.LoadDs(target.ds.raw);
    m_.CallFar(FarPtr{target.strategyOffset, target.cs.raw}, c.sp);
    m_.PopSegment(SegmentName::Ds);
    c.bx = m_.Pop16();
    m_.PopSegment(SegmentName::Es);
  } catch (...) {
    c.sp = sp;
    c.bx = bx;
    throw;
  }
  const uint16_t status = h.Get(m_, RequestHeader::status);
  recorder_.Add(Event{Event::Kind::DeviceRequest, Service::kCount, m_.CurrentContext().id,
                      status, target.name, std::move(bytes)});
  if (read) read(packet, status);
  return status;
}

// ---- device handles ------------------------------------------------------------------------

uint16_t Kernel::DeviceTransfer(const OpenFile& file, uint8_t cmd, uint16_t handle,
                                FarPtr buffer, uint16_t length, uint16_t* count) {
  const DeviceInfo* dev = FindDevice(file.device);
  if (!dev) return error::kInvalidHandle;  // the device went away
  *count = 0;
  if (length == 0) return 0;
  const auto d = m_.DescriptorOf(Selector{buffer.selector});
  if (!d) return error::kInvalidParameter;
  uint16_t moved = 0;
  const uint16_t status = SendPacket(
      *dev, cmd, ReadWritePacket::kSize,
      [&](FarPtr p) {
        Rec<ReadWritePacket> r{p};
        r.Set(m_, ReadWritePacket::transferAddress, d->base + buffer.offset);
        r.Set(m_, ReadWritePacket::count, length);
        r.Set(m_, ReadWritePacket::systemFileNumber, handle);
      },
      [&](FarPtr p, uint16_t answered) {
        // The device says how many bytes it moved; never more than were asked for.
        if (ErrorOfPacketStatus(answered) == 0)
          moved = std::min(Rec<ReadWritePacket>{p}.Get(m_, ReadWritePacket::count), length);
      });
  if (const uint16_t e = ErrorOfPacketStatus(status)) return e;
  *count = moved;
  return 0;
}

// ---- DosDevIOCtl ---------------------------------------------------------------------------

uint16_t Kernel::ServeDosDevIOCtl(Machine& m, DosCallMade& call) {
  using F = DosDevIOCtlFrame;
  const uint16_t handle = Arg(m, F::handle);
  const uint16_t category = Arg(m, F::category);
  const uint16_t function = Arg(m, F::function);
  const FarPtr parameters = Arg(m, F::parameters);
  const FarPtr data = Arg(m, F::data);
  uint16_t result = 0;
  std::string& detail = call.detail;
  detail = "handle " + std::to_string(handle) + " category " + Hex(category, 2) +
                       " function " + Hex(function, 2);
  CallArgs& args = call.args;
  args = {{"handle", handle}, {"category", category}, {"function", function}};
  const OpenFile* file = fs_.Find(m.CurrentContext().id, handle);
  if (call.fail) {
    result = call.Error(error::kGeneralFailure);
  } else if (!file) {
    result = error::kInvalidHandle;
  } else if (file->kind != OpenFile::Kind::Device) {
    result = error::kInvalidFunction;
  } else if (const DeviceInfo* dev = FindDevice(file->device); !dev) {
    result = error::kInvalidHandle;
  } else {
    const std::string name = dev->name;
    const uint16_t status = SendPacket(*dev, command::kGenericIoctl, IoctlPacket::kSize,
                                       [&](FarPtr p) {
                                         Rec<IoctlPacket> r{p};
                                         r.Set(m, IoctlPacket::category,
                                               static_cast<uint8_t>(category));
                                         r.Set(m, IoctlPacket::function,
                                               static_cast<uint8_t>(function));
                                         r.Set(m, IoctlPacket::parameters, parameters);
                                         r.Set(m, IoctlPacket::data, data);
                                         r.Set(m, IoctlPacket::systemFileNumber, handle);
                                       });
    result = ErrorOfPacketStatus(status);
    detail += " to " + name + " status " + Hex(status, 4);
    args.push_back({"device", name});
    args.push_back({"packetStatus", status});
  }
  return result;
}

}  // namespace quillor::platform
