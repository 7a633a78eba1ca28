/*
 * Turns the linked records of a configuration image into a tree that owns copies of its names and
 * values, then answers lookups by name on that tree. One walk template serves two byte sources, a
 * host vector and the simulated memory, which offer the same calls. The walk asks Has before it
 * reads a record, so a record past the end, a circle or a link into another segment ends it with
 * `truncated` set, and what was read before stays in the result.
 */
#include "inspect/image_view.h"

#include <algorithm>
#include <string_view>

#include "config/image_records.h"

namespace quillor::inspect {

namespace {

using config::ConfigKeyword;
using config::ConfigModule;
using config::ConfigParam;

// Names as the manager compares them: letters a to z without regard to case, every other
// byte as it is.
bool NamesEqual(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // The sizes are compared first because std::equal takes the length from `a` alone and would read
  // past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// The bytes of a host copy of the arena.
class HostBytes {
 public:
  // Keeps a reference, so the vector must outlive the reader; the views built from it hold copies.
  explicit HostBytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t Size() const { return bytes_.size(); }
  [[nodiscard]] bool Has(std::size_t at, std::size_t size) const {
    // Written as a subtraction behind the first test, so that neither a large `at` nor a large
    // `size` can wrap the sum.
    return at <= bytes_.size() && size <= bytes_.size() - at;
  }
  // A host copy is one block without selectors, so links in it are followed by offset alone.
  [[nodiscard]] bool InSegment(uint16_t /*selector*/) const { return true; }
  // Low byte first: 0x34 0x12 gives 0x1234. There is no bounds check here; the caller asks Has
  // before.
  [[nodiscard]] uint16_t Word(std::size_t at) const {
    return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  [[nodiscard]] std::string Bytes(std::size_t at, std::size_t length) const {
    return std::string(reinterpret_cast<const char*>(bytes_.data() + at), length);
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

// The arena through the simulated memory, by the selector of the image's pointer: every
// read a checked access of the machine.
class MemoryBytes {
 public:
  // A limit is the last valid offset, so the size is one more: 0xFFFF gives 65536, which needs
  // more than 16 bits. Without a limit the size is 0, and the walk stops as truncated at its first
  // record.
  MemoryBytes(platform::Machine& m, uint16_t selector, std::optional<uint16_t> limit)
      : m_(m), selector_(selector), size_(limit ? std::size_t{*limit} + 1 : 0) {}

  [[nodiscard]] std::size_t Size() const { return size_; }
  [[nodiscard]] bool Has(std::size_t at, std::size_t size) const {
    return at <= size_ && size <= size_ - at;
  }
  [[nodiscard]] bool InSegment(uint16_t selector) const { return selector == selector_; }
  [[nodiscard]] uint16_t Word(std::size_t at) const { return m_.Read16(Ptr(at)); }
  [[nodiscard]] std::string Bytes(std::size_t at, std::size_t length) const {
    std::string out(length, '\0');
    if (length != 0) m_.ReadBlock(Ptr(at), out.data(), static_cast<uint16_t>(length));
    return out;
  }

 private:
  [[nodiscard]] platform::FarPtr Ptr(std::size_t at) const {
    return platform::FarPtr{static_cast<uint16_t>(at), selector_};
  }
  platform::Machine& m_;
  uint16_t selector_;
  std::size_t size_;
};

template <typename R>
std::string NameAt(const R& r, std::size_t at) {
  std::string name = r.Bytes(at, config::kConfigNameSize);
  // A name that fills its field has no NUL; find then gives npos and min keeps the full length.
  name.resize(std::min(name.find('\0'), name.size()));
  return name;
}

// A link counts as null by its selector word; its offset word names the target.
struct Link {
  bool present;
  uint16_t selector;
  uint16_t offset;
};
template <typename R>
Link LinkAt(const R& r, std::size_t at) {
  const uint16_t selector = r.Word(at + 2);
  return {selector != 0, selector, r.Word(at)};
}

// Fills `kw.params` from the bytes directly behind the keyword record. On false, the parameters
// that were read whole stay in `kw`, so `params` can be shorter than `paramCount`.
template <typename R>
bool ReadParams(const R& r, KeywordView& kw) {
  std::size_t at = kw.offset + ConfigKeyword::kSize;
  // Room for the parameters that the bytes can hold, whatever the count says.
  kw.params.reserve(std::min<std::size_t>(kw.paramCount,
                                          (at <= r.Size() ? r.Size() - at : 0) / ConfigParam::kSize));
  for (uint16_t i = 0; i < kw.paramCount; ++i) {
    if (!r.Has(at, ConfigParam::kSize)) return false;
    ParamView p;
    p.offset = static_cast<uint16_t>(at);
    p.type = r.Word(at + ConfigParam::type.offset);
    p.length = r.Word(at + ConfigParam::length.offset);
    const std::size_t value = at + ConfigParam::kSize;
    if (!r.Has(value, p.length)) return false;
    // A number of any other length falls to the branch below and is kept as raw bytes, so Number
    // gives none for it.
    if (p.type == ConfigParam::kNumber && p.length == ConfigParam::kNumberLength) {
      // Low word first: the words 0xFFFE and 0xFFFF make 0xFFFFFFFE, which is -2 as a signed
      // value.
      const uint32_t raw = uint32_t{r.Word(value)} | (uint32_t{r.Word(value + 2)} << 16);
      p.value = static_cast<int32_t>(raw);
    } else {
      std::string text = r.Bytes(value, p.length);
      // Drops one closing NUL at most, and `length` still counts it: "ABC" with its NUL has length
      // 4 and a text of 3.
      if (p.type == ConfigParam::kString && !text.empty() && text.back() == '\0') text.pop_back();
      p.value = std::move(text);
    }
    at = value + p.length;
    kw.params.push_back(std::move(p));
  }
  return true;
}

// The walk from the module at `first`: each module, its keywords, their parameters.
template <typename R>
ImageView Walk(const R& r, std::size_t first) {
  ImageView out;
  // The offsets of the records read so far, to stop a walk that goes round in a circle.
  std::vector<bool> seen(r.Size());
  // Marks an offset on its first visit and gives false on a second. It indexes `seen` unchecked,
  // so Has must come before it in each condition.
  const auto fresh = [&](std::size_t at) { return !seen[at] && (seen[at] = true); };
  std::size_t module = first;
  while (true) {
    // The first keyword record stands directly behind the module record, so both are asked for at
    // once; the test for an empty record below relies on that.
    if (!r.Has(module, ConfigModule::kSize + ConfigKeyword::kSize) || !fresh(module)) {
      out.truncated = true;
      return out;
    }
    ModuleView mv;
    mv.offset = static_cast<uint16_t>(module);
    mv.name = NameAt(r, module + ConfigModule::name.offset);
    std::size_t keyword = module + ConfigModule::kSize;
    // An empty keyword record (no name, no links) stands for a section without keywords.
    const bool empty = NameAt(r, keyword + ConfigKeyword::name.offset).empty() &&
                       !LinkAt(r, keyword + ConfigKeyword::next.offset).present &&
                       !LinkAt(r, keyword + ConfigKeyword::prev.offset).present &&
                       r.Word(keyword + ConfigKeyword::paramCount.offset) == 0;
    while (!empty) {
      if (!r.Has(keyword, ConfigKeyword::kSize) || !fresh(keyword)) {
        out.truncated = true;
        out.modules.push_back(std::move(mv));
        return out;
      }
      KeywordView kw;
      kw.offset = static_cast<uint16_t>(keyword);
      kw.name = NameAt(r, keyword + ConfigKeyword::name.offset);
      kw.paramCount = r.Word(keyword + ConfigKeyword::paramCount.offset);
      const bool whole = ReadParams(r, kw);
      mv.keywords.push_back(std::move(kw));
      // The link is read only after whole parameters; otherwise the empty Link is never followed.
      const Link next = whole ? LinkAt(r, keyword + ConfigKeyword::next.offset) : Link{};
      if (!whole || (next.present && !r.InSegment(next.selector))) {
        out.truncated = true;
        out.modules.push_back(std::move(mv));
        return out;
      }
      if (!next.present) break;
      // Link offsets count from the start of the arena or segment, not from the record that holds
      // them.
      keyword = next.offset;
    }
    out.modules.push_back(std::move(mv));
    const Link next = LinkAt(r, module + ConfigModule::next.offset);
    // A module link to offset 0 is a regular end, tested before the selector, so it does not set
    // `truncated`. Keyword links have no such exception.
    if (!next.present || next.offset == 0) return out;
    if (!r.InSegment(next.selector)) {
      out.truncated = true;
      return out;
    }
    module = next.offset;
  }
}

}  // namespace

std::optional<int32_t> KeywordView::Number(std::size_t i) const {
  // Tested against the parameters read, not `paramCount`, which may be larger after a truncated
  // walk.
  if (i >= params.size()) return std::nullopt;
  if (const auto* n = std::get_if<int32_t>(&params[i].value); n && params[i].type == ConfigParam::kNumber)
    return *n;
  return std::nullopt;
}

std::optional<std::string> KeywordView::Text(std::size_t i) const {
  // Raw bytes of other types are strings in the variant too, so the type test is what keeps them
  // out.
  if (i >= params.size() || params[i].type != ConfigParam::kString) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&params[i].value)) return *s;
  return std::nullopt;
}

// The pointer leads into `keywords` and holds only while that vector lives unchanged.
const KeywordView* ModuleView::Keyword(std::string_view keyword) const {
  for (const KeywordView& k : keywords)
    if (NamesEqual(k.name, keyword)) return &k;
  return nullptr;
}

const ModuleView* ImageView::Section(std::string_view name) const {
  for (const ModuleView& mv : modules)
    if (NamesEqual(mv.name, name)) return &mv;
  return nullptr;
}

ImageView ReadImage(const std::vector<uint8_t>& arena, bool hasModule) {
  // No module is a complete, empty image; an empty arena with `hasModule` set comes back truncated
  // instead.
  if (!hasModule) return {};
  return Walk(HostBytes(arena), 0);
}

ImageView ReadImage(platform::Machine& m, platform::FarPtr image) {
  if (image.IsNull()) return {};
  const MemoryBytes r(m, image.selector, m.Lsl(image.selector));
  // The walk starts at the pointer's own offset, while bounds and links count from the start of
  // its segment.
  return Walk(r, image.offset);
}

std::optional<ModuleView> ReadSection(platform::Machine& m, platform::FarPtr image,
                                      std::string_view name) {
  const ImageView view = ReadImage(m, image);
  // Returns a copy, since the view ends with this call. A section read before a truncated walk
  // stopped is found as well.
  if (const ModuleView* section = view.Section(name)) return *section;
  return std::nullopt;
}

}  // namespace quillor::inspect
