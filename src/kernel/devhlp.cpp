// DevHlp: the driver-service entry. A far call with the function number in DL, the other
// registers in and out as each function says, carry set on failure. Each function is one
// handler in the table below; the entry counts the call against its service (failure
// injection), lets the handler serve it or fail it, and records it.
#include <algorithm>
#include <array>
#include <optional>

#include "kernel/kernel.h"
#include "machine/hex.h"

namespace quillor::platform {

namespace {

// A handler serves one call with the registers of the caller; when `fail` it fails the call
// as the function fails. It gives the detail of the record and puts the call's main
// arguments and answers into `args`.
using DevHlpHandler = std::string (*)(Machine& m, bool fail, CallArgs& args);

struct DevHlpFunction {
  uint8_t number;  // in DL
  Service service;
  DevHlpHandler serve;
};

// AX:BX: a size or physical address, high word in AX.
[[nodiscard]] uint32_t AxBx(const Cpu& c) { return (uint32_t{c.ax} << 16) | c.bx; }

// CX: a length, 0 meaning 64 KiB.
[[nodiscard]] uint32_t Length(const Cpu& c) { return c.cx == 0 ? 0x10000 : c.cx; }

// AllocPhys: AX:BX size, DH 0 above or 1 below the first megabyte; AX:BX the address.
std::string AllocPhys(Machine& m, bool fail, CallArgs& args) {
  Cpu& c = m.cpu();
  const uint32_t size = AxBx(c);
  const bool below = c.Dh() == 1;
  args = {{"size", size}, {"below", below ? 1 : 0}};
  std::optional<uint32_t> r;
  if (!fail) r = m.AllocPhys(size, below);
  std::string detail = "size " + std::to_string(size) + (below ? " below" : " above") + " 1 MiB";
  if (r) {
    c.ax = static_cast<uint16_t>(*r >> 16);
    c.bx = static_cast<uint16_t>(*r & 0xFFFF);
    c.carry = false;
    detail += " -> " + Hex(*r, 6);
    args.push_back({"address", *r});
  } else {
    c.ax = error::kNotEnoughMemory;
    c.carry = true;
  }
  return detail;
}

// FreePhys: AX:BX the address of a block AllocPhys gave.
std::string FreePhys(Machine& m, bool fail, CallArgs& args) {
  Cpu& c = m.cpu();
  const uint32_t addr = AxBx(c);
  args = {{"address", addr}};
  c.carry = fail || !m.FreePhys(addr);
  return Hex(addr, 6);
}

// PhysToVirt: AX:BX address, CX length; a temporary global selector in ES:DI (DH = 1) or
// DS:SI, valid until UnPhysToVirt.
std::string PhysToVirt(Machine& m, bool fail, CallArgs& args) {
  Cpu& c = m.cpu();
  const uint32_t addr = AxBx(c);
  const uint32_t length = Length(c);
  args = {{"address", addr}, {"length", length}};
  if (fail || addr >= kPhysSize || length > kPhysSize - addr) {
    c.carry = true;
    c.ax = error::kInvalidParameter;
    return {};
  }
  const Selector sel =
      m.AllocTemporary(addr, static_cast<uint16_t>(length - 1), SegmentType::DataReadWrite);
  if (c.Dh() == 1) {
    m.LoadEs(sel.raw);
    c.di = 0;
  } else {
    m.LoadDs(sel.raw);
    c.si = 0;
  }
  c.carry = false;
  args.push_back({"selector", sel.raw});
  return Hex(addr, 6) + " length " + std::to_string(length) + " -> " + Hex(sel.raw, 4);
}

// UnPhysToVirt: ends every mapping PhysToVirt made.
std::string UnPhysToVirt(Machine& m, bool fail, CallArgs& args) {
  Cpu& c = m.cpu();
  if (fail) {
    c.carry = true;
    return "mappings kept";
  }
  const std::size_t ended = m.EndTemporaries();
  args = {{"ended", static_cast<int64_t>(ended)}};
  const std::string detail = std::to_string(ended) + " mappings ended";
  c.carry = false;
  return detail;
}

// PhysToUVirt: AX:BX address, CX length, DH 0 code or 1 data; a selector at privilege 3 in
// the calling process's local table in ES:BX.
std::string PhysToUVirt(Machine& m, bool fail, CallArgs& args) {
  Cpu& c = m.cpu();
  const uint32_t addr = AxBx(c);
  const uint32_t length = Length(c);
  const uint8_t type = c.Dh();
  args = {{"address", addr}, {"length", length}};
  if (fail || type > 1 || addr >= kPhysSize || length > kPhysSize - addr) {
    c.carry = true;
    c.ax = error::kInvalidParameter;
    return {};
  }
  Context& caller = m.CurrentContext();
  const Selector sel =
      m.AllocLdt(caller, addr, static_cast<uint16_t>(length - 1),
                 type == 0 ? SegmentType::CodeExecuteRead : SegmentType::DataReadWrite, 3);
  m.LoadEs(sel.raw);
  c.bx = 0;
  c.carry = false;
  args.push_back({"selector", sel.raw});
  return Hex(addr, 6) + " length " + std::to_string(length) + " -> " + Hex(sel.raw, 4) +
         " in " + caller.name;
}

// VerifyAccess: AX selector, DI offset, CX size, DH 0 read or 1 read-write; carry when the
// calling process cannot access every byte.
std::string VerifyAccess(Machine& m, bool fail, CallArgs& args) {
  Cpu& c = m.cpu();
  const uint32_t size = Length(c);
  const bool write = c.Dh() == 1;
  const FarPtr p{c.di, c.ax};
  args = {{"selector", p.selector}, {"offset", p.offset}, {"size", size}, {"write", write ? 1 : 0}};
  const bool ok = !fail && m.CanAccess(m.CurrentContext(), p, size, write);
  c.carry = !ok;
  return HexFar(p) + " size " + std::to_string(size) +
         (write ? " read/write" : " read") + (ok ? " ok" : " refused");
}

constexpr std::array<DevHlpFunction, 6> kFunctions{{
    {devhlp::kAllocPhys, Service::AllocPhys, &AllocPhys},
    {devhlp::kFreePhys, Service::FreePhys, &FreePhys},
    {devhlp::kPhysToVirt, Service::PhysToVirt, &PhysToVirt},
    {devhlp::kUnPhysToVirt, Service::UnPhysToVirt, &UnPhysToVirt},
    {devhlp::kPhysToUVirt, Service::PhysToUVirt, &PhysToUVirt},
    {devhlp::kVerifyAccess, Service::VerifyAccess, &VerifyAccess},
}};

}  // namespace

void Kernel::ServeDevHlp(Machine& m) {
  Cpu& c = m.cpu();
  const uint8_t number = c.Dl();
  const auto f = std::find_if(kFunctions.begin(), kFunctions.end(),
                              [number](const DevHlpFunction& x) { return x.number == number; });
  if (f == kFunctions.end()) {
    // An unknown function is refused and not recorded: it names no service.
    c.carry = true;
    c.ax = error::kInvalidFunction;
  } else {
    const bool fail = Injected(f->service);
    CallArgs args;
    std::string detail = f->serve(m, fail, args);
    RecordCall(f->service, c.carry ? 1 : 0, std::move(detail), std::move(args));
  }
  m.Return(c.ax, 0);
}

}  // namespace quillor::platform
