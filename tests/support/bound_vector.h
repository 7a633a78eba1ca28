// A MAC with vector 0 in front of it and protocols bound to the vector, for the tests of the
// vector's downward and upward paths. Everything runs in the system-initialization process,
// on its stack; the protocols call down and the MAC calls up as the modules' own code does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interface/records.h"
#include "machine/record.h"
#include "modules/network_module.h"
#include "registry/engine.h"
#include "support/scripted_modules.h"
#include "vector/vector.h"

namespace quillor::testing {

// A protocol that binds to "KESTREL" with the InterfaceFlags given.
inline modules::ModuleDescription BindingProtocol(std::string name, uint32_t interfaceFlags) {
  modules::ModuleDescription d = modules::Protocol(std::move(name), 2, {"KESTREL"});
  d.interfaceFlags = interfaceFlags;
  return d;
}

struct BoundVector {
  ScriptedModules bench;
  platform::Machine& m = bench.m;
  platform::ScopedContext in{m, bench.mm.k.SysInitContext()};

  // The MAC (named "KESTREL" unless the description says otherwise) in slot 1 with vector 0
  // in front of it, the protocols in slots 2 and up; the first `bound` protocols bind to the
  // vector in the order given (all of them unless a number is given). No call of the
  // set-up stays recorded.
  BoundVector(modules::ModuleDescription mac, std::vector<modules::ModuleDescription> protocols,
              std::size_t bound = SIZE_MAX) {
    const std::size_t n = protocols.size();
    protocols.insert(protocols.begin(), std::move(mac));
    bench.Load(std::move(protocols));
    if (bench.mm.AsDriver([&] { return registry::InterposeVectorBefore(m, 1); }) != 0)
      throw std::runtime_error("the MAC refused the vector");
    for (std::size_t i = 0; i < n && i < bound; ++i)
      if (Bind(i) != 0) throw std::runtime_error("a protocol could not bind to the vector");
    ClearCalls();  // the Binds
  }

  [[nodiscard]] modules::NetworkModule& Mac() { return bench[0]; }
  [[nodiscard]] modules::NetworkModule& Proto(std::size_t i) { return bench[i + 1]; }
  // Protocol i's module ID: its registry slot.
  [[nodiscard]] static uint16_t Id(std::size_t i) { return static_cast<uint16_t>(i + 2); }
  [[nodiscard]] uint16_t MacId() { return 1; }

  // Protocol i is told to bind to the vector and binds through the vector's SystemRequest.
  uint16_t Bind(std::size_t i) {
    return bench.mm.AsDriver([&] {
      return registry::IssueInitiateBind(m, Id(i), bench.VectorTable(0), 1);
    });
  }

  [[nodiscard]] platform::Rec<vector::VectorRecord> Record() const { return bench.Record(0); }
  [[nodiscard]] platform::Rec<vector::VectorClient> Client(uint16_t k) const {
    return bench.Client(0, k);
  }
  [[nodiscard]] uint16_t OffCount() { return Record().Get(m, vector::VectorRecord::indicationOffCount); }
  void SetOffCount(uint16_t v) { Record().Set(m, vector::VectorRecord::indicationOffCount, v); }
  // The client entry that holds protocol i, by its module ID.
  [[nodiscard]] platform::Rec<vector::VectorClient> ClientOf(std::size_t i) {
    const uint16_t count = Record().Get(m, vector::VectorRecord::clientCount);
    for (uint16_t k = 0; k < count; ++k)
      if (Client(k).Get(m, vector::VectorClient::moduleId) == Id(i)) return Client(k);
    throw std::logic_error("protocol " + std::to_string(i) + " is no client");
  }
  [[nodiscard]] uint16_t FilterOf(std::size_t i) {
    return ClientOf(i).Get(m, vector::VectorClient::packetFilter);
  }
  [[nodiscard]] uint8_t IndicatedOf(std::size_t i) {
    return ClientOf(i).Get(m, vector::VectorClient::indicated);
  }
  [[nodiscard]] uint8_t InterruptRequestedOf(std::size_t i) {
    return ClientOf(i).Get(m, vector::VectorClient::interruptRequested);
  }

  // Protocol i calls the vector's Request, as itself or carrying another module ID.
  modules::NetworkModule::LowerResult Request(std::size_t i, uint16_t opcode, uint16_t param1,
                                              platform::FarPtr param2 = {},
                                              uint16_t requestHandle = 0x0A0B) {
    return RequestAs(i, Id(i), opcode, param1, param2, requestHandle);
  }
  modules::NetworkModule::LowerResult RequestAs(std::size_t i, uint16_t protocolId,
                                                uint16_t opcode, uint16_t param1,
                                                platform::FarPtr param2 = {},
                                                uint16_t requestHandle = 0x0A0B) {
    return Proto(i).CallLower(m, interface::EntryKind::Request, protocolId, requestHandle, param1,
                              param2, opcode);
  }
  uint16_t SetFilter(std::size_t i, uint16_t filter) {
    return Request(i, interface::request::kSetPacketFilter, filter).status;
  }

  // The MAC's indications, as its code makes them: its own indicate byte set to 0xFF first.
  static constexpr uint16_t kFrameSize = 0x003C;
  static constexpr uint16_t kBytesAvailable = 0x0020;
  [[nodiscard]] platform::FarPtr MacBuffer() { return platform::FarPtr{0x0123, Mac().DataSelector()}; }
  uint16_t Lookahead() {
    m.Write8(Mac().IndicateByte(), 0xFF);
    return Mac().CallUpper(m, interface::EntryKind::ReceiveLookahead, MacId(), kFrameSize,
                           kBytesAvailable, MacBuffer(), Mac().IndicateByte());
  }
  uint16_t Chain(uint16_t requestHandle = 0x0707) {
    m.Write8(Mac().IndicateByte(), 0xFF);
    return Mac().CallUpper(m, interface::EntryKind::ReceiveChain, MacId(), kFrameSize,
                           requestHandle, MacBuffer(), Mac().IndicateByte());
  }
  uint16_t StatusIndication(uint16_t opcode, uint16_t param1 = 0x0055) {
    m.Write8(Mac().IndicateByte(), 0xFF);
    return Mac().CallUpper(m, interface::EntryKind::Status, MacId(), param1, Mac().IndicateByte(),
                           opcode);
  }
  uint16_t IndicationComplete() {
    return Mac().CallUpper(m, interface::EntryKind::IndicationComplete, MacId());
  }
  [[nodiscard]] uint8_t MacIndicate() { return m.Read8(Mac().IndicateByte()); }

  // Which protocols' entry e was called, in the order of the calls.
  [[nodiscard]] std::vector<std::size_t> Reached(interface::EntryKind e) {
    std::vector<std::pair<uint64_t, std::size_t>> calls;
    for (std::size_t i = 0; i + 1 < bench.modules.size(); ++i)
      for (const modules::ModuleCall& c : Proto(i).CallsOf(e)) calls.emplace_back(c.step, i);
    std::sort(calls.begin(), calls.end());
    std::vector<std::size_t> out;
    for (const auto& [step, i] : calls) out.push_back(i);
    return out;
  }
  void ClearCalls() {
    for (auto& mod : bench.modules) mod->ClearCalls();
  }
};

}  // namespace quillor::testing
