/*
 * Serves far calls from simulated drivers and programs, and sends request packets the other way,
 * to device strategy routines. The constructor binds host functions to offsets in one kernel code
 * segment, and LoadDriver patches those addresses into a module before running its initialization.
 * DevHlp requests arrive in registers and Dos calls on the stack; DosDevIOCtl turns a handle into
 * a device and goes on through SendPacket, as driver initialization does. The device list, the
 * packet slots, the per-service call counters and the recorder are shared by these paths. A
 * service counts its call through Injected before acting and records the outcome afterwards, so
 * both planned failures and real ones end up in the record.
 */
#include "platform/kernel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "platform/record.h"

namespace quillor::platform {

namespace {
// Entry offsets in the kernel's code segment.
constexpr uint16_t kDevHlpOffset = 0x0010;
constexpr uint16_t kDosOpenOffset = 0x0100;
constexpr uint16_t kDosReadOffset = 0x0110;
constexpr uint16_t kDosWriteOffset = 0x0120;
constexpr uint16_t kDosCloseOffset = 0x0130;
constexpr uint16_t kDosDevIOCtlOffset = 0x0140;
constexpr uint16_t kDosGetMessageOffset = 0x0150;
constexpr uint16_t kDosTrueGetMessageOffset = 0x0160;
constexpr uint16_t kDosPutMessageOffset = 0x0170;
constexpr uint16_t kDosChgFilePtrOffset = 0x0180;
constexpr uint16_t kHostStrategyBase = 0x0400;  // one entry per host device, 16 apart
constexpr uint16_t kKernelCodeSize = 0x1000;

// One slot for each level of nested requests, so this is also the deepest nesting SendPacket
// accepts.
constexpr uint16_t kPacketSlots = 8;

// Pads with zeros to at least the given number of digits; a larger value prints in full, so
// Hex(0x1A, 4) gives "001A" and Hex(0x12345, 4) gives "12345".
std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// A device name without the optional "\DEV\" in front.
std::string_view BareDeviceName(std::string_view name) {
  // Something must follow the prefix: a name that is exactly "\DEV\" has 5 characters and comes
  // back unchanged. The result is a view into the caller's text and must not outlive it.
  if (name.size() > 5) {
    std::string prefix(name.substr(0, 5));
    for (auto& ch : prefix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (prefix == "\\DEV\\") return name.substr(5);
  }
  return name;
}

// The 8 characters a device is known by: upper case, padded with blanks.
std::string DeviceKey(std::string_view name) {
  // "\dev\mouse$" becomes "MOUSE$" and two blanks, which equals the key made from a blank-padded
  // header name. Anything past 8 characters is cut off, so a caller that must tell longer names
  // apart has to check the length first, as FindDevice does.
  const std::string_view n = BareDeviceName(name);
  std::string key(n.substr(0, std::min<std::size_t>(n.size(), 8)));
  key.resize(8, ' ');
  for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return key;
}
}  // namespace

// ---- recorder ------------------------------------------------------------------------------

std::vector<Event> Recorder::Of(Event::Kind kind) const {
  // The events are copied, so the result stays valid after more events are added or the recorder
  // is cleared.
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::vector<Event> Recorder::CallsOf(Service s) const {
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.kind == Event::Kind::ServiceCall && e.service == s) out.push_back(e);
  return out;
}

std::string Recorder::Console() const {
  std::string out;
  for (const auto& e : events_)
    if (e.kind == Event::Kind::Console) out.append(e.data.begin(), e.data.end());
  return out;
}

// ---- construction --------------------------------------------------------------------------

Kernel::Kernel(Machine& m) : m_(m) {
  const auto codePhys = m_.AllocPhys(kKernelCodeSize, true);
  if (!codePhys) throw std::runtime_error("no memory for the kernel");
  kernelCode_ = m_.AllocGdt(*codePhys, kKernelCodeSize - 1, SegmentType::CodeExecuteRead, 0);
  // The closure keeps this, so the kernel has to stay at one address for as long as the machine
  // can call its entries. The returned address is what callers use for the far call.
  auto bind = [this](uint16_t offset, void (Kernel::*serve)(Machine&)) {
    m_.BindEntries(kernelCode_, {{offset, [this, serve](Machine& mm) { (this->*serve)(mm); }}});
    return FarPtr{offset, kernelCode_.raw};
  };
  devHlpEntry_ = bind(kDevHlpOffset, &Kernel::ServeDevHlp);
  imports_[DosCall::Open] = bind(kDosOpenOffset, &Kernel::ServeDosOpen);
  imports_[DosCall::Read] = bind(kDosReadOffset, &Kernel::ServeDosRead);
  imports_[DosCall::Write] = bind(kDosWriteOffset, &Kernel::ServeDosWrite);
  imports_[DosCall::Close] = bind(kDosCloseOffset, &Kernel::ServeDosClose);
  imports_[DosCall::DevIOCtl] = bind(kDosDevIOCtlOffset, &Kernel::ServeDosDevIOCtl);
  imports_[DosCall::GetMessage] = bind(kDosGetMessageOffset, &Kernel::ServeDosGetMessage);
  // Kept out of imports_, so Import never hands out this address; a module that imports GetMessage
  // gets the other entry.
  trueGetMessage_ = bind(kDosTrueGetMessageOffset, &Kernel::ServeDosTrueGetMessage);
  imports_[DosCall::PutMessage] = bind(kDosPutMessageOffset, &Kernel::ServeDosPutMessage);
  imports_[DosCall::ChgFilePtr] = bind(kDosChgFilePtrOffset, &Kernel::ServeDosChgFilePtr);

  // One global segment holds all the slots; the slot for depth n starts at n * kLargestPacket.
  const FarPtr packets = NewSegment(m_.KernelContext(), kPacketSlots * kLargestPacket, false);
  packetArea_ = Selector{packets.selector};

  // The toolkit's bound-message segment: signature and a message count of 0.
  boundMessages_ = NewSegment(m_.KernelContext(), 16, false);
  // Exactly 8 characters with no terminator, so the message count follows directly at offset 8.
  const char sig[8] = {'M', 'K', 'M', 'S', 'G', 'S', 'E', 'G'};
  m_.WriteBlock(boundMessages_, sig, 8);
  m_.Write16(boundMessages_ + 8, 0);

  sysInit_ = &m_.CreateContext("system initialization", 0);
}

Kernel::~Kernel() = default;

std::optional<FarPtr> Kernel::Import(std::string_view name) const {
  const auto call = DosCallNamed(name);
  if (!call) return std::nullopt;
  return imports_[*call];
}

// ---- failure injection and the record of calls ---------------------------------------------

void Kernel::FailAt(Service s, uint32_t nth, uint16_t errorNumber) {
  // Stored under the absolute call number: after 3 calls of s, nth = 1 plans call 4. Planning the
  // same call twice keeps the later error number, and nth = 0 names a call already counted, so it
  // does not fire.
  failAt_[{s, calls_[static_cast<std::size_t>(s)] + nth}] = errorNumber;
}

// Drops the plans only; the call counters go on from where they are.
void Kernel::ClearFailures() { failAt_.clear(); }

bool Kernel::Injected(Service s, uint16_t* errorOut) {
  // Counting happens here, so a service must ask exactly once per call, and before any test that
  // could skip the question. A second call would shift the numbering that FailAt relies on.
  const uint32_t n = ++calls_[static_cast<std::size_t>(s)];
  auto it = failAt_.find({s, n});
  if (it == failAt_.end()) return false;
  if (errorOut) *errorOut = it->second;
  // Each planned failure fires once. The number is handed over first because erasing ends the
  // iterator.
  failAt_.erase(it);
  return true;
}

void Kernel::RecordCall(Service s, uint16_t result, std::string detail) {
  Event e{Event::Kind::ServiceCall, s, m_.CurrentContext().id, result, std::move(detail), {}};
  recorder_.Add(std::move(e));
}

// ---- memory for host-side callers ----------------------------------------------------------

FarPtr Kernel::NewSegment(Context& ctx, uint16_t size, bool local, bool writable) {
  // A descriptor limit is the last valid offset, so 16 bytes give limit 15. Size 0 would have no
  // valid limit and becomes a segment of one byte with limit 0. Only a local segment uses ctx, for
  // its table and its privilege.
  const auto phys = m_.AllocPhys(size == 0 ? 1 : size, true);
  if (!phys) throw std::runtime_error("no memory for a segment");
  const SegmentType type = writable ? SegmentType::DataReadWrite : SegmentType::DataReadOnly;
  const uint16_t limit = static_cast<uint16_t>(size == 0 ? 0 : size - 1);
  const Selector sel = local ? m_.AllocLdt(ctx, *phys, limit, type, ctx.privilege)
                             : m_.AllocGdt(*phys, limit, type, 0);
  return FarPtr{0, sel.raw};
}

FarPtr Kernel::NewString(Context& ctx, std::string_view text, bool local) {
  // The largest accepted text has 0xFFFE characters, which makes 0xFFFF with the terminator. One
  // more would wrap the 16-bit size to 0.
  if (text.size() >= 0xFFFF) throw std::invalid_argument("string too long for a segment");
  const FarPtr p = NewSegment(ctx, static_cast<uint16_t>(text.size() + 1), local);
  // The text is written through the physical base, so ctx need not be the current context. Passing
  // ctx to the lookup lets a local selector be found in its table.
  const auto d = m_.DescriptorOf(Selector{p.selector}, &ctx);
  m_.PhysWrite(d->base, text.data(), static_cast<uint32_t>(text.size()));
  return p;
}

// ---- DevHlp --------------------------------------------------------------------------------

void Kernel::ServeDevHlp(Machine& m) {
  Cpu& c = m.cpu();
  const uint8_t fn = c.Dl();
  // AX holds the high half and BX the low half: AX = 0x0010 and BX = 0x2000 give 0x00102000. It is
  // worked out before the switch because several functions overwrite AX or BX with results.
  const uint32_t addr = (uint32_t{c.ax} << 16) | c.bx;
  // Stays kCount for an unknown function, which keeps that call out of the record.
  Service service = Service::kCount;
  std::string detail;
  switch (fn) {
    case devhlp::kAllocPhys: {
      service = Service::AllocPhys;
      const bool below = c.Dh() == 1;
      std::optional<uint32_t> r;
      // An injected failure leaves r empty and so takes the same path as a real shortage. The
      // DevHlp cases do not ask for the injected number; they report their own fixed errors.
      if (!Injected(service)) r = m.AllocPhys(addr, below);
      detail = "size " + std::to_string(addr) + (below ? " below" : " above") + " 1 MiB";
      if (r) {
        c.ax = static_cast<uint16_t>(*r >> 16);
        c.bx = static_cast<uint16_t>(*r & 0xFFFF);
        c.carry = false;
        detail += " -> " + Hex(*r, 6);
      } else {
        c.ax = error::kNotEnoughMemory;
        c.carry = true;
      }
      break;
    }
    case devhlp::kFreePhys: {
      service = Service::FreePhys;
      // Injected stands first so that the call is always counted, and so that an injected failure
      // frees nothing.
      const bool ok = !Injected(service) && m.FreePhys(addr);
      c.carry = !ok;
      detail = Hex(addr, 6);
      break;
    }
    case devhlp::kPhysToVirt: {
      service = Service::PhysToVirt;
      // CX cannot hold 0x10000, so 0 stands for a full 64 KiB; length - 1 is then 0xFFFF, the
      // largest limit.
      const uint32_t length = c.cx == 0 ? 0x10000 : c.cx;
      // Comparing length with the space left avoids a sum that could overflow. The test of addr
      // has to come before it, or the subtraction could wrap.
      if (Injected(service) || addr >= kPhysSize || length > kPhysSize - addr) {
        c.carry = true;
        c.ax = error::kInvalidParameter;
        break;
      }
      const Selector sel = m.AllocTemporary(addr, static_cast<uint16_t>(length - 1),
                                            SegmentType::DataReadWrite);
      // DH chooses the register pair for the result: 1 gives ES:DI, anything else DS:SI. The
      // second form replaces the caller's DS, so a driver has to save it if it still needs its own
      // data.
      if (c.Dh() == 1) {
        c.es = sel.raw;
        c.di = 0;
      } else {
        c.ds = sel.raw;
        c.si = 0;
      }
      c.carry = false;
      detail = Hex(addr, 6) + " length " + std::to_string(length) + " -> " + Hex(sel.raw, 4);
      break;
    }
    case devhlp::kUnPhysToVirt: {
      service = Service::UnPhysToVirt;
      if (Injected(service)) {
        c.carry = true;
        detail = "mappings kept";
        break;
      }
      // Takes no selector: the temporary mappings end together, and a driver must not use an
      // address from PhysToVirt after this.
      detail = std::to_string(m.EndTemporaries()) + " mappings ended";
      c.carry = false;
      break;
    }
    case devhlp::kPhysToUVirt: {
      service = Service::PhysToUVirt;
      const uint32_t length = c.cx == 0 ? 0x10000 : c.cx;
      const uint8_t type = c.Dh();
      // Type 0 asks for a code segment and type 1 for a data segment; other types are refused
      // before a selector is made.
      if (Injected(service) || type > 1 || addr >= kPhysSize || length > kPhysSize - addr) {
        c.carry = true;
        c.ax = error::kInvalidParameter;
        break;
      }
      // The selector goes into the local table of whichever context is current during the call, at
      // privilege 3, so the address is meant for that process and not for others.
      Context& caller = m.CurrentContext();
      const Selector sel =
          m.AllocLdt(caller, addr, static_cast<uint16_t>(length - 1),
                     type == 0 ? SegmentType::CodeExecuteRead : SegmentType::DataReadWrite, 3);
      c.es = sel.raw;
      c.bx = 0;
      c.carry = false;
      detail = Hex(addr, 6) + " length " + std::to_string(length) + " -> " + Hex(sel.raw, 4) +
               " in " + caller.name;
      break;
    }
    case devhlp::kVerifyAccess: {
      service = Service::VerifyAccess;
      const uint32_t size = c.cx == 0 ? 0x10000 : c.cx;
      const bool write = c.Dh() == 1;
      // The address to check is AX:DI, selector in AX. The whole range of size bytes is tested
      // against the current context, with CX = 0 again meaning 64 KiB.
      const FarPtr p{c.di, c.ax};
      const bool ok = !Injected(service) && m.CanAccess(m.CurrentContext(), p, size, write);
      c.carry = !ok;
      detail = Hex(p.selector, 4) + ":" + Hex(p.offset, 4) + " size " + std::to_string(size) +
               (write ? " read/write" : " read") + (ok ? " ok" : " refused");
      break;
    }
    default:
      c.carry = true;
      c.ax = error::kInvalidFunction;
      detail = "unknown function " + Hex(fn, 2);
      break;
  }
  // The record holds 1 or 0 for the carry flag, not the error number in AX.
  if (service != Service::kCount) RecordCall(service, c.carry ? 1 : 0, detail);
  // AX goes back as the case left it, and 0 bytes are removed because the arguments came in
  // registers.
  m.Return(c.ax, 0);
}


// ---- devices -------------------------------------------------------------------------------

const DeviceInfo* Kernel::FindDevice(std::string_view name) const {
  // A device name has at most 8 characters; a longer name is never one.
  if (BareDeviceName(name).size() > 8) return nullptr;
  // Both sides go through DeviceKey, so case, padding and the prefix make no difference. The
  // returned pointer leads into devices_ and can dangle once a device is added or removed.
  const std::string key = DeviceKey(name);
  for (const auto& d : devices_) {
    if (DeviceKey(d.name) == key) return &d;
  }
  return nullptr;
}

void Kernel::RemoveDevice(std::string_view name) {
  // Only the list entry goes; the selectors, memory and bound entry of the device stay. A name
  // that matches nothing changes nothing.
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
  // Takes the first free entry in steps of 16: the first host device gets 0x0400, the next 0x0410.
  // Since removal does not unbind an entry, adding a name again gets a new offset.
  uint16_t offset = kHostStrategyBase;
  while (m_.IsEntry(FarPtr{offset, kernelCode_.raw})) offset = static_cast<uint16_t>(offset + 16);
  Rec<DeviceHeader> h{data};
  // All ones marks the end of the driver chain.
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

uint16_t Kernel::SendPacket(const DeviceInfo& dev, uint8_t cmd, uint16_t size,
                            const std::function<void(FarPtr packet)>& fill) {
  // A strategy routine may call a service that sends another packet before it returns. The depth
  // gives each level its own slot, so an inner request cannot overwrite the outer one.
  if (packetDepth_ >= kPacketSlots) throw std::runtime_error("request packets nested too deep");
  if (size > kLargestPacket) throw std::invalid_argument("packet too large");
  const FarPtr packet{static_cast<uint16_t>(packetDepth_ * kLargestPacket), packetArea_.raw};
  ++packetDepth_;
  // Gives the slot back on every way out, including an exception from fill or from the strategy
  // routine.
  struct Release {
    uint16_t& depth;
    ~Release() { --depth; }
  } release{packetDepth_};

  // Clears the whole slot, not just size bytes, so nothing of an earlier request shows through.
  // The status also starts at 0, which is what the caller gets if the routine never sets it.
  m_.FillBlock(packet, 0, kLargestPacket);
  Rec<RequestHeader> h{packet};
  h.Set(m_, RequestHeader::length, static_cast<uint8_t>(size));
  h.Set(m_, RequestHeader::command, cmd);
  if (fill) fill(packet);
  // Copied after fill and before the call, so the recorded bytes are what the device received,
  // without its changes.
  std::vector<uint8_t> bytes(size);
  m_.ReadBlock(packet, bytes.data(), size);

  // The platform calls the strategy routine with ES:BX = packet and DS = the device's data.
  Cpu& c = m_.cpu();
  const uint16_t savedEs = c.es, savedBx = c.bx, savedDs = c.ds;
  c.es = packet.selector;
  c.bx = packet.offset;
  c.ds = dev.ds.raw;
  m_.CallFar(FarPtr{dev.strategyOffset, dev.cs.raw}, c.sp);
  c.es = savedEs;
  c.bx = savedBx;
  c.ds = savedDs;
  const uint16_t status = h.Get(m_, RequestHeader::status);
  // Added after the routine returns, so requests nested inside this one appear before it in the
  // record.
  recorder_.Add(Event{Event::Kind::DeviceRequest, Service::kCount, m_.CurrentContext().id,
                      status, dev.name, std::move(bytes)});
  return status;
}

// ---- the loader ----------------------------------------------------------------------------

LoadedDriver Kernel::LoadDriver(const ModuleImage& image, std::string_view loadLine) {
  LoadedDriver out;
  // Both segments need 1 to 0x10000 bytes so that size - 1 fits a 16-bit limit, and the data must
  // at least hold the device header at its start.
  if (image.code.empty() || image.code.size() > 0x10000 || image.data.size() < DeviceHeader::kSize ||
      image.data.size() > 0x10000)
    throw std::invalid_argument("module image with segments of impossible size");
  const auto codePhys = m_.AllocPhys(static_cast<uint32_t>(image.code.size()), true);
  const auto dataPhys = m_.AllocPhys(static_cast<uint32_t>(image.data.size()), true);
  if (!codePhys || !dataPhys) throw std::runtime_error("no memory to load " + image.name);
  m_.PhysWrite(*codePhys, image.code.data(), static_cast<uint32_t>(image.code.size()));
  m_.PhysWrite(*dataPhys, image.data.data(), static_cast<uint32_t>(image.data.size()));
  out.codePhys = *codePhys;
  out.dataPhys = *dataPhys;
  out.cs = m_.AllocGdt(*codePhys, static_cast<uint16_t>(image.code.size() - 1),
                       SegmentType::CodeExecuteRead, 0);
  out.ds = m_.AllocGdt(*dataPhys, static_cast<uint16_t>(image.data.size() - 1),
                       SegmentType::DataReadWrite, 0);
  m_.BindEntries(out.cs, image.entries);
  for (const auto& [offset, importName] : image.imports) {
    const auto target = Import(importName);
    // An offset of 0xFFFE gives 0x10002 here and is refused even for a 64 KiB segment, so the four
    // patched bytes always lie inside the code.
    if (!target || uint32_t{offset} + 4 > image.code.size())
      throw std::invalid_argument("unresolved import " + importName + " in " + image.name);
    const uint32_t raw = target->Raw();
    const uint8_t bytes[4] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                              static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)};
    // Written through the physical address because the code selector does not allow writing. The
    // low byte goes first, and all imports must be in place before the initialization request runs
    // the code.
    m_.PhysWrite(*codePhys + offset, bytes, 4);
  }

  // The platform fills in the selector words of the header.
  Rec<DeviceHeader> h{FarPtr{0, out.ds.raw}};
  h.Set(m_, DeviceHeader::protCodeSelector, out.cs.raw);
  h.Set(m_, DeviceHeader::protDataSelector, out.ds.raw);
  // A real-mode segment is the physical address divided by 16: 0x12340 gives 0x1234. Allocating
  // below 1 MiB keeps the result within 16 bits.
  h.Set(m_, DeviceHeader::realCodeSegment, static_cast<uint16_t>(*codePhys >> 4));
  h.Set(m_, DeviceHeader::realDataSegment, static_cast<uint16_t>(*dataPhys >> 4));
  const auto rawName = h.GetBytes(m_, DeviceHeader::name);
  DeviceInfo dev{std::string(rawName.begin(), rawName.end()), out.cs, out.ds,
                 h.Get(m_, DeviceHeader::attribute), h.Get(m_, DeviceHeader::strategy)};
  // The new device takes the place of one with the same name, and is listed before it initializes
  // so that FindDevice can already find it.
  RemoveDevice(dev.name);
  devices_.push_back(dev);

  const FarPtr line = NewString(m_.KernelContext(), loadLine, false);
  uint16_t codeEnd = 0, dataEnd = 0;
  {
    // Every driver initializes in the one system-initialization process.
    const ScopedContext in(m_, *sysInit_);
    // The local dev is passed, not the list element, so changes to devices_ during initialization
    // cannot invalidate it.
    out.status = SendPacket(dev, command::kInit, InitPacket::kSize, [&](FarPtr p) {
      Rec<InitPacket> init{p};
      init.Set(m_, InitPacket::devHlp, devHlpEntry_);
      init.Set(m_, InitPacket::loadLine, line);
    });
  }
  {
    // The packet stays in its slot until the next request; read the two ends from it.
    Rec<InitPacket> init{FarPtr{static_cast<uint16_t>(packetDepth_ * kLargestPacket),
                                packetArea_.raw}};
    // SendPacket has already lowered packetDepth_ to its value before the request, so the same
    // product finds the same slot.
    codeEnd = init.Get(m_, InitPacket::codeEnd);
    dataEnd = init.Get(m_, InitPacket::dataEnd);
  }
  // The load line lives only for the initialization request; a driver that needs it later has to
  // copy it.
  if (const auto d = m_.DescriptorOf(Selector{line.selector})) m_.FreePhys(d->base);

  if ((out.status & packet_status::kError) == 0) {
    out.installed = true;
    // These are the ends as the driver reported them, even where they leave the segment at full
    // size.
    out.codeEnd = codeEnd;
    out.dataEnd = dataEnd;
    // Keep only what lies before the two ends. An end of 0, or one beyond the segment,
    // keeps the whole segment: a segment only ever shrinks to its end.
    if (codeEnd != 0 && codeEnd < image.code.size())
      m_.SetLimit(out.cs, static_cast<uint16_t>(codeEnd - 1));
    // With 0x200 bytes of data, an end of 0x120 sets the limit to 0x11F, so offset 0x120 is the
    // first one out of reach.
    if (dataEnd != 0 && dataEnd < image.data.size())
      m_.SetLimit(out.ds, static_cast<uint16_t>(dataEnd - 1));
    recorder_.Add(Event{Event::Kind::Load, Service::kCount, m_.CurrentContext().id, out.status,
                        "installed " + dev.name, {}});
  } else {
    // The returned structure still carries the old selectors and addresses, which no longer map
    // anything; a caller has to look at installed first.
    RemoveDevice(dev.name);
    m_.FreePhys(*codePhys);  // also ends every selector that maps the segments
    m_.FreePhys(*dataPhys);
    recorder_.Add(Event{Event::Kind::Load, Service::kCount, m_.CurrentContext().id, out.status,
                        "discarded " + dev.name, {}});
  }
  return out;
}

// ---- DosDevIOCtl ---------------------------------------------------------------------------

void Kernel::ServeDosDevIOCtl(Machine& m) {
  // Frame (last pushed first): handle, category, function, parameters, data.
  const uint16_t handle = m.Arg16(0);
  const uint16_t category = m.Arg16(2);
  const uint16_t function = m.Arg16(4);
  const FarPtr parameters = m.ArgFar(6);
  const FarPtr data = m.ArgFar(10);
  uint16_t result = 0;
  uint16_t injected = 0;
  std::string detail = "handle " + std::to_string(handle) + " category " + Hex(category, 2) +
                       " function " + Hex(function, 2);
  auto& table = HandlesOf(m.CurrentContext());
  auto it = table.find(handle);
  // Asked before the handle is checked, so the call counts even with a bad handle and an injected
  // failure hides any real one. An injected number of 0 becomes the general failure.
  if (Injected(Service::DosDevIOCtl, &injected)) {
    result = injected ? injected : error::kGeneralFailure;
  } else if (it == table.end()) {
    result = error::kInvalidHandle;
  } else if (it->second.kind != OpenFile::Kind::Device) {
    result = error::kInvalidFunction;
  } else if (const DeviceInfo* dev = FindDevice(it->second.device); !dev) {
    // The handle stores a device name, looked up anew on each call, so a device removed since the
    // open is reported as an invalid handle.
    result = error::kInvalidHandle;
  } else {
    // The packet fields for category and function are one byte wide, so only the low bytes reach
    // the driver, while the detail text shows the full values. The caller's two pointers are
    // passed on as they came.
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
    if (status & packet_status::kError) {
      // The low byte of the status is the driver's code. With code 3, a device-specific error
      // gives 0xFF03 and any other gives kWriteProtect + 3; codes above 15 count as 15 in the
      // second form, so 0x1F gives kWriteProtect + 15.
      const uint16_t code = status & 0xFF;
      result = (status & packet_status::kDeviceError)
                   ? static_cast<uint16_t>(0xFF00 | code)
                   : static_cast<uint16_t>(error::kWriteProtect + std::min<uint16_t>(code, 15));
    }
    detail += " to " + dev->name + " status " + Hex(status, 4);
  }
  RecordCall(Service::DosDevIOCtl, result, detail);
  // The service removes its own arguments: three words and two far pointers, 6 + 8 = 14 bytes.
  m.Return(result, 14);
}


}  // namespace quillor::platform
