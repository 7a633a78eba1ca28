// The manager loaded, its arena allocated and mapped as the loader maps it, and text put
// into the arena's upper half and parsed; plus a model of the image format for expected
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/image_records.h"
#include "config/parser.h"
#include "inspect/parse_position.h"
#include "kernel/kernel.h"
#include "support/loaded_manager.h"

namespace quillor::testing {

struct ParsedInArena {
  static constexpr uint8_t kUntouched = 0xEE;  // what the image half holds before a parse

  LoadedManager mm;
  platform::FarPtr devHlp{};
  uint32_t arena = 0;
  platform::FarPtr build{};  // offset 0 of the build mapping

  ParsedInArena() {
    mm.DuringInit([&] {
      devHlp = DevHlp();
      arena = *platform::devhlp_call::AllocPhys(mm.m, devHlp, config::kArenaSize, false);
      Image().Set(mm.m, config::ImageState::arenaAddress, arena);
      build = *platform::devhlp_call::PhysToVirt(mm.m, devHlp, arena, config::kArenaSize);
    });
  }

  [[nodiscard]] platform::Rec<config::ImageState> Image() const {
    return mm.Data().Sub(driver::ManagerData::image);
  }
  [[nodiscard]] platform::FarPtr DevHlp() {
    return mm.Data().Sub(driver::ManagerData::linkage).Get(mm.m, driver::KernelLinkage::devHlp);
  }
  // The parser state, through the selector that maps the whole data segment.
  [[nodiscard]] platform::Rec<config::ParserState> Parser() const {
    return platform::Rec<driver::ManagerData>{platform::FarPtr{0, mm.initDs.raw}}.Sub(
        driver::ManagerData::parser);
  }

  // Puts text at offset 32000 of the build mapping, fills the image half with kUntouched,
  // starts allocNext at the build mapping's offset 0 and parses; returns parseError.
  uint16_t Parse(std::string_view text) {
    const std::vector<uint8_t> untouched(config::kImageLimit, kUntouched);
    mm.m.PhysWrite(arena, untouched.data(), config::kImageLimit);
    return mm.DuringInit([&] {
      mm.m.WriteBlock(build + config::kImageLimit, text.data(), static_cast<uint16_t>(text.size()));
      Image().Set(mm.m, config::ImageState::allocNext, build);
      return config::ParseConfigText(mm.m, static_cast<uint16_t>(text.size()));
    });
  }

  // Ends the temporary mappings, as the loader does after the parse.
  void EndBuildMapping() {
    if (!mm.DuringInit([&] { return platform::devhlp_call::UnPhysToVirt(mm.m, devHlp); }))
      throw std::runtime_error("UnPhysToVirt refused to end the build mapping");
  }

  // The first `size` bytes of the arena, read physically.
  [[nodiscard]] std::vector<uint8_t> ArenaBytes(uint16_t size) const {
    std::vector<uint8_t> out(size);
    if (size != 0) mm.m.PhysRead(arena, out.data(), size);  // an empty vector has no data()
    return out;
  }
  [[nodiscard]] uint16_t ImageSize() {
    return mm.DuringInit([&] { return Image().Get(mm.m, config::ImageState::allocNext).offset; });
  }

  // The name of lastKeyword, up to its first NUL; "" when there is none.
  [[nodiscard]] std::string LastKeywordName() {
    const platform::FarPtr last =
        mm.DuringInit([&] { return Parser().Get(mm.m, config::ParserState::lastKeyword); });
    if (last.IsNull()) return "";
    std::string name(config::kConfigNameSize, '\0');
    mm.m.PhysRead(arena + last.offset + config::ConfigKeyword::name.offset, name.data(),
                  config::kConfigNameSize);
    return name.substr(0, name.find('\0'));
  }

  // Whether the parse made a module (imageHead not null).
  [[nodiscard]] bool HasModule() {
    return mm.DuringInit(
        [&] { return !Image().Get(mm.m, config::ImageState::imageHead).IsNull(); });
  }

  // The number of text bytes the parse read.
  [[nodiscard]] uint16_t Consumed() {
    return mm.DuringInit([&] {
      return inspect::ParseConsumed(
          mm.m, platform::Rec<driver::ManagerData>{platform::FarPtr{0, mm.initDs.raw}});
    });
  }

  [[nodiscard]] inspect::TextPosition StopPosition() {
    return mm.DuringInit([&] {
      return inspect::ParseStopPosition(
          mm.m, platform::Rec<driver::ManagerData>{platform::FarPtr{0, mm.initDs.raw}});
    });
  }
};

// The bytes of an image as a reader of the format sees them, written record by record in
// file order: each module linked to the one before it, each keyword to the one before it in
// its module's chain; every link holds `selector`.
class ImageModel {
 public:
  explicit ImageModel(uint16_t selector) : selector_(selector) {}

  ImageModel& Module(std::string_view name) {
    const uint16_t at = Here();
    Link(std::nullopt);  // next
    Link(lastModule_);   // prev
    if (lastModule_) Patch(*lastModule_ + config::ConfigModule::next.offset, at);
    Name(name);
    lastModule_ = at;
    lastKeyword_.reset();
    return *this;
  }
  // The 26 zero bytes behind a module without a keyword line.
  ImageModel& Empty() {
    bytes_.resize(bytes_.size() + config::ConfigKeyword::kSize, 0);
    return *this;
  }
  ImageModel& Keyword(std::string_view name, uint16_t paramCount) {
    Keyword(name);
    return Count(paramCount);
  }
  // A keyword whose count is not written yet: its two bytes hold what the image half held
  // before the parse, until Count writes them.
  ImageModel& Keyword(std::string_view name) {
    const uint16_t at = Here();
    Link(std::nullopt);  // next
    Link(lastKeyword_);  // prev
    if (lastKeyword_) Patch(*lastKeyword_ + config::ConfigKeyword::next.offset, at);
    Name(name);
    bytes_.resize(bytes_.size() + 2, untouched_);
    lastKeyword_ = at;
    return *this;
  }
  // The count of the last keyword.
  ImageModel& Count(uint16_t paramCount) {
    const std::size_t at = *lastKeyword_ + config::ConfigKeyword::paramCount.offset;
    bytes_[at] = static_cast<uint8_t>(paramCount);
    bytes_[at + 1] = static_cast<uint8_t>(paramCount >> 8);
    return *this;
  }
  // Bytes given out but never written (the head of a value that failed): they keep what
  // the image half held, `untouched` (ParsedInArena::kUntouched unless set).
  ImageModel& Untouched(uint16_t size) {
    bytes_.resize(bytes_.size() + size, untouched_);
    return *this;
  }
  ImageModel& SetUntouched(uint8_t untouched) {
    untouched_ = untouched;
    return *this;
  }
  ImageModel& Number(int64_t value) {
    Put16(config::ConfigParam::kNumber);
    Put16(4);
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ImageModel& String(std::string_view text) {
    Put16(config::ConfigParam::kString);
    Put16(static_cast<uint16_t>(text.size() + 1));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
  }
  [[nodiscard]] const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  [[nodiscard]] uint16_t Here() const { return static_cast<uint16_t>(bytes_.size()); }
  void Put16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Link(std::optional<uint16_t> target) {
    Put16(target ? *target : 0);
    Put16(target ? selector_ : 0);
  }
  void Patch(std::size_t at, uint16_t target) {
    bytes_[at] = static_cast<uint8_t>(target);
    bytes_[at + 1] = static_cast<uint8_t>(target >> 8);
    bytes_[at + 2] = static_cast<uint8_t>(selector_);
    bytes_[at + 3] = static_cast<uint8_t>(selector_ >> 8);
  }
  void Name(std::string_view name) {
    std::string field(name.substr(0, config::kConfigNameSize));
    field.resize(config::kConfigNameSize, '\0');
    bytes_.insert(bytes_.end(), field.begin(), field.end());
  }

  uint16_t selector_;
  uint8_t untouched_ = ParsedInArena::kUntouched;
  std::vector<uint8_t> bytes_;
  std::optional<uint16_t> lastModule_;
  std::optional<uint16_t> lastKeyword_;
};

}  // namespace quillor::testing
