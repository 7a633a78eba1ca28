// The manager with its vector records filled, and scripted network modules loaded after it
// in the system-initialization process, for the tests of vectors and of bind-and-start.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/data_segment.h"
#include "machine/record.h"
#include "modules/manager_client.h"
#include "modules/network_module.h"
#include "support/loaded_manager.h"
#include "vector/vector.h"

namespace quillor::testing {

struct ScriptedModules {
  LoadedManager mm;
  platform::Machine& m = mm.m;
  // A driver that sends requests, with its memory taken before any module loads: the
  // platform gives a discarded module's selectors to the next segment it makes, which then
  // stands where the kept pointers of that module point.
  modules::ManagerClient client{mm.k, mm.k.SysInitContext(), false};
  std::vector<std::unique_ptr<modules::NetworkModule>> modules;

  // Fills the vector records as initialization does, then loads the modules in order.
  explicit ScriptedModules(std::vector<modules::ModuleDescription> descs = {}) {
    mm.DuringInit([&] { vector::InitVectorRecords(m); });
    if (client.Open() != 0) throw std::runtime_error("the bench cannot open the manager");
    Load(std::move(descs));
  }
  void Load(std::vector<modules::ModuleDescription> descs) {
    for (std::size_t i = 0; i < descs.size(); ++i) {
      if (descs[i].deviceName.empty())
        descs[i].deviceName = "NET" + std::to_string(modules.size() + 1000) + "$";
      modules.push_back(std::make_unique<modules::NetworkModule>(std::move(descs[i])));
      modules.back()->Load(mm.k);
    }
  }
  [[nodiscard]] modules::NetworkModule& operator[](std::size_t i) { return *modules.at(i); }

  [[nodiscard]] uint16_t ManagerDs() const { return mm.driver.ds.raw; }
  [[nodiscard]] uint16_t ManagerCs() const { return mm.driver.cs.raw; }
  [[nodiscard]] platform::Rec<vector::VectorState> Vectors() const {
    return mm.Data().Sub(driver::ManagerData::vectors);
  }
  [[nodiscard]] platform::Rec<vector::VectorRecord> Record(uint16_t v) const {
    return Vectors().Elem(vector::VectorState::records, v);
  }
  // Record v's characteristics, as the vector hands them out.
  [[nodiscard]] platform::FarPtr VectorTable(uint16_t v) const { return Record(v).ptr; }
  [[nodiscard]] platform::Rec<vector::VectorClient> Client(uint16_t v, uint16_t k) const {
    return Record(v).Elem(vector::VectorRecord::clients, k);
  }
  // The module IDs of record v's clients, in table order.
  [[nodiscard]] std::vector<uint16_t> ClientIds(uint16_t v) {
    std::vector<uint16_t> ids;
    const uint16_t count = Record(v).Get(m, vector::VectorRecord::clientCount);
    for (uint16_t k = 0; k < count && k < vector::kMaxClients; ++k)
      ids.push_back(Client(v, k).Get(m, vector::VectorClient::moduleId));
    return ids;
  }
  [[nodiscard]] std::vector<uint8_t> Bytes(platform::FarPtr p, uint16_t n) {
    std::vector<uint8_t> out(n);
    m.ReadBlock(p, out.data(), n);
    return out;
  }
};

}  // namespace quillor::testing
