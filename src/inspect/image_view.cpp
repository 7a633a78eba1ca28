#include "inspect/image_view.h"

#include <algorithm>
#include <string_view>

#include "config/image_records.h"

namespace quillor::inspect {

namespace {

using config::ConfigKeyword;
using config::ConfigModule;
using config::ConfigParam;

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  [[nodiscard]] bool Has(std::size_t at, std::size_t size) const {
    return at <= bytes_.size() && size <= bytes_.size() - at;
  }
  [[nodiscard]] std::size_t Left(std::size_t at) const {
    return at <= bytes_.size() ? bytes_.size() - at : 0;
  }
  [[nodiscard]] uint16_t Word(std::size_t at) const {
    return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  [[nodiscard]] std::string Name(std::size_t at) const {
    std::size_t length = 0;
    while (length < config::kConfigNameSize && bytes_[at + length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(bytes_.data() + at), length);
  }
  [[nodiscard]] std::string Text(std::size_t at, std::size_t length) const {
    return std::string(reinterpret_cast<const char*>(bytes_.data() + at), length);
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

// A link counts as null by its selector word; its offset word names the target.
struct Link {
  bool present;
  uint16_t offset;
};
Link LinkAt(const Reader& r, std::size_t at) { return {r.Word(at + 2) != 0, r.Word(at)}; }

bool ReadParams(const Reader& r, KeywordView& kw) {
  std::size_t at = kw.offset + ConfigKeyword::kSize;
  // Room for the parameters that the bytes can hold, whatever the count says.
  kw.params.reserve(std::min<std::size_t>(kw.paramCount, r.Left(at) / ConfigParam::kSize));
  for (uint16_t i = 0; i < kw.paramCount; ++i) {
    if (!r.Has(at, ConfigParam::kSize)) return false;
    ParamView p;
    p.offset = static_cast<uint16_t>(at);
    p.type = r.Word(at + ConfigParam::type.offset);
    p.length = r.Word(at + ConfigParam::length.offset);
    const std::size_t value = at + ConfigParam::kSize;
    if (!r.Has(value, p.length)) return false;
    if (p.type == ConfigParam::kNumber && p.length == ConfigParam::kNumberLength) {
      const uint32_t raw = uint32_t{r.Word(value)} | (uint32_t{r.Word(value + 2)} << 16);
      p.value = static_cast<int32_t>(raw);
    } else {
      std::string text = r.Text(value, p.length);
      if (p.type == ConfigParam::kString && !text.empty() && text.back() == '\0') text.pop_back();
      p.value = std::move(text);
    }
    at = value + p.length;
    kw.params.push_back(std::move(p));
  }
  return true;
}

}  // namespace

ImageView ReadImage(const std::vector<uint8_t>& arena, bool hasModule) {
  ImageView out;
  if (!hasModule) return out;
  const Reader r(arena);
  // The offsets of the records read so far, to stop a walk that goes round in a circle.
  std::vector<bool> seen(arena.size());
  const auto first = [&](std::size_t at) { return !seen[at] && (seen[at] = true); };
  std::size_t module = 0;
  while (true) {
    if (!r.Has(module, ConfigModule::kSize + ConfigKeyword::kSize) || !first(module)) {
      out.truncated = true;
      return out;
    }
    ModuleView mv;
    mv.offset = static_cast<uint16_t>(module);
    mv.name = r.Name(module + ConfigModule::name.offset);
    std::size_t keyword = module + ConfigModule::kSize;
    // An empty keyword record (no name, no links) stands for a section without keywords.
    const bool empty = r.Name(keyword + ConfigKeyword::name.offset).empty() &&
                       !LinkAt(r, keyword + ConfigKeyword::next.offset).present &&
                       !LinkAt(r, keyword + ConfigKeyword::prev.offset).present &&
                       r.Word(keyword + ConfigKeyword::paramCount.offset) == 0;
    while (!empty) {
      if (!r.Has(keyword, ConfigKeyword::kSize) || !first(keyword)) {
        out.truncated = true;
        out.modules.push_back(std::move(mv));
        return out;
      }
      KeywordView kw;
      kw.offset = static_cast<uint16_t>(keyword);
      kw.name = r.Name(keyword + ConfigKeyword::name.offset);
      kw.paramCount = r.Word(keyword + ConfigKeyword::paramCount.offset);
      const bool whole = ReadParams(r, kw);
      mv.keywords.push_back(std::move(kw));
      if (!whole) {
        out.truncated = true;
        out.modules.push_back(std::move(mv));
        return out;
      }
      const Link next = LinkAt(r, keyword + ConfigKeyword::next.offset);
      if (!next.present) break;
      keyword = next.offset;
    }
    out.modules.push_back(std::move(mv));
    const Link next = LinkAt(r, module + ConfigModule::next.offset);
    if (!next.present || next.offset == 0) return out;
    module = next.offset;
  }
}

}  // namespace quillor::inspect
