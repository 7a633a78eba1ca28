#include "registry/engine.h"

#include "registry/records.h"

namespace quillor::registry {

// Binding needs the vector records, which this driver does not carry yet: until then the
// request is refused as an unknown function rather than answered with a success.
uint16_t BindAndStart(platform::Machine&, platform::Rec<driver::ManagerRequest>) {
  return Code(Status::InvalidFunction);
}

}  // namespace quillor::registry
