// Feeds arbitrary text to the PROTOCOL.INI parser through the simulated machine. Whatever the
// text, the parse must end with a result, never with a protection fault of the driver, and
// the image must stay below the text half; a successful image must survive the selector
// rewrite of its export. The scan of `quillor check` must find the image's sections and
// keywords, in its order, in the text the parser read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/config_machine.h"
#include "config/image.h"
#include "config/values.h"
#include "inspect/check.h"
#include "inspect/image_view.h"

namespace {

using namespace quillor;

// Whether the image's sections and keywords are the scan's places, or (after running out of
// room, when the record the parser could not make is still in the scan) their beginning.
bool ScanAgrees(testing::ConfigMachine& cm, std::string_view text, uint16_t error) {
  const std::string_view read = error == 0 ? text : text.substr(0, cm.Consumed());
  const inspect::ImageView image =
      inspect::ReadImage(cm.ArenaBytes(cm.ImageSize()), cm.HasModule());
  (void)inspect::CheckText(read, image, inspect::RuleSet::All());
  const std::vector<inspect::TextPlace> places = inspect::TextOutline(read);
  std::size_t i = 0;
  const auto next = [&](inspect::TextPlace::Kind kind, const std::string& name) {
    if (i == places.size() || places[i].kind != kind) return false;
    const std::string& found = places[i++].name;
    return found.substr(0, found.find('\0')) == name;
  };
  for (const auto& m : image.modules) {
    if (!next(inspect::TextPlace::Kind::Section, m.name)) return false;
    for (const auto& k : m.keywords) {
      if (!next(inspect::TextPlace::Kind::Keyword, k.name)) return false;
    }
  }
  return i == places.size() || error == config::parse_error::kNoRoom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > config::kImageLimit) return 0;
  static testing::ConfigMachine cm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const uint16_t error = cm.Parse(text);
    if (cm.ImageSize() > config::kImageLimit) std::abort();
    if (!ScanAgrees(cm, text, error)) std::abort();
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
