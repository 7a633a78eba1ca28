// Feeds arbitrary text to the PROTOCOL.INI parser through the simulated machine and holds the
// outcome against a second, independent reading of the text (support/ini_model.h): the error,
// the number of text bytes read, the size of the image and every one of its bytes (records
// half written by an error included) must be what the model says, and nothing behind the
// image may be touched. Whatever the text, the parse ends with a result, never with a fault
// of the driver; a successful image survives the selector rewrite of its export; and the scan
// of `quillor check` finds the image's sections and keywords, in its order, in the text the
// parser read. Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "checker/check.h"
#include "config/image.h"
#include "config/parsed_in_arena.h"
#include "config/values.h"
#include "inspect/image_view.h"
#include "support/ini_model.h"

namespace {

using namespace quillor;

[[noreturn]] void Differs(const char* what, std::size_t a, std::size_t b) {
  std::fprintf(stderr, "parser and model differ: %s (parser %zu, model %zu)\n", what, a, b);
  std::abort();
}

// Whether the image's sections and keywords are the scan's places, or (after running out of
// room, when the record the parser could not make is still in the scan) their beginning.
bool ScanAgrees(testing::ParsedInArena& cm, std::string_view text, uint16_t error) {
  const std::string_view read = error == 0 ? text : text.substr(0, cm.Consumed());
  const inspect::ImageView image =
      inspect::ReadImage(cm.ArenaBytes(cm.ImageSize()), cm.HasModule());
  (void)checker::CheckText(read, image, checker::RuleSet::All());
  const std::vector<checker::TextPlace> places = checker::TextOutline(read);
  std::size_t i = 0;
  const auto next = [&](checker::TextPlace::Kind kind, const std::string& name) {
    if (i == places.size() || places[i].kind != kind) return false;
    const std::string& found = places[i++].name;
    return found.substr(0, found.find('\0')) == name;
  };
  for (const auto& m : image.modules) {
    if (!next(checker::TextPlace::Kind::Section, m.name)) return false;
    for (const auto& k : m.keywords) {
      if (!next(checker::TextPlace::Kind::Keyword, k.name)) return false;
    }
  }
  return i == places.size() || error == config::parse_error::kNoRoom;
}

void HoldAgainstModel(testing::ParsedInArena& cm, std::string_view text, uint16_t error) {
  const testing::IniOutcome model = testing::ModelParse(text, cm.build.selector);
  if (error != model.error) Differs("error", error, model.error);
  if (cm.Consumed() != model.consumed) Differs("bytes read", cm.Consumed(), model.consumed);
  const uint16_t size = cm.ImageSize();
  if (size != model.image.size()) Differs("image size", size, model.image.size());
  const std::vector<uint8_t> half = cm.ArenaBytes(config::kImageLimit);
  for (std::size_t i = 0; i < half.size(); ++i) {
    const uint8_t want = i < size ? model.image[i] : testing::ParsedInArena::kUntouched;
    if (half[i] != want) Differs("image byte at offset", i, i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > config::kImageLimit) return 0;
  static testing::ParsedInArena cm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const uint16_t error = cm.Parse(text);
    HoldAgainstModel(cm, text, error);
    if (!ScanAgrees(cm, text, error)) std::abort();
    if (error == 0 && cm.HasModule()) {
      // Walk the image as the export does, through the build selector.
      cm.mm.DuringInit([&] { config::SetImageSelector(cm.mm.m, cm.build.selector); });
    }
  } catch (const platform::ProtectionFault& f) {
    std::fprintf(stderr, "%s\n", f.what());
    std::abort();
  }
  return 0;
}
