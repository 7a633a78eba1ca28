#include "registry/registry.h"

#include "registry/records.h"

namespace quillor::registry {

// Placeholders until the registry is built: refused, never a made-up success.
uint16_t RegisterModule(platform::Machine&, platform::Rec<shell::ManagerRequest>) {
  return Code(Status::InvalidFunction);
}
uint16_t GetNextMac(platform::Machine&, platform::Rec<shell::ManagerRequest>) {
  return Code(Status::InvalidFunction);
}
bool NamesEqual(platform::Machine&, platform::FarPtr, platform::FarPtr) { return false; }

}  // namespace quillor::registry
