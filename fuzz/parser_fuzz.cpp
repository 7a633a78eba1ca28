// Feeds arbitrary text to the PROTOCOL.INI parser through the simulated machine. Whatever the
// text, the parse must end with a result, never with a protection fault of the driver, and
// the image must stay below the text half; a successful image must survive the selector
// rewrite of its export.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_machine.h"
#include "config/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillor;
  if (size > config::kImageLimit) return 0;
  static testing::ConfigMachine cm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const uint16_t error = cm.Parse(text);
    if (cm.ImageSize() > config::kImageLimit) std::abort();
    if (error == 0) {
      const bool hasModule =
          !cm.mm.DuringInit([&] { return cm.Image().Get(cm.mm.m, config::ImageState::imageHead); })
               .IsNull();
      if (hasModule) {
        // Walk the image as the export does, through the build selector.
        cm.mm.DuringInit([&] { config::SetImageSelector(cm.mm.m, cm.build.selector); });
      }
    }
  } catch (const platform::ProtectionFault&) {
    std::abort();
  }
  return 0;
}
