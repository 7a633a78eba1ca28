#include "config/image.h"

#include "registry/records.h"

namespace quillor::config {

// Placeholders until the image is built: refused, never a made-up success.
uint16_t GetManagerInfo(platform::Machine&, platform::Rec<shell::ManagerRequest>) {
  return registry::Code(registry::Status::InvalidFunction);
}
uint16_t ReleaseConfigImage(platform::Machine&, platform::Rec<shell::ManagerRequest>) {
  return registry::Code(registry::Status::InvalidFunction);
}

}  // namespace quillor::config
