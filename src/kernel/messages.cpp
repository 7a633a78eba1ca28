// Message services of the simulated platform: DosGetMessage, the toolkit routine that adds
// the bound-message segment "MKMSGSEG" and calls the kernel's DosTrueGetMessage, the
// retrieval itself (bound segment first, then the message file), and DosPutMessage.
//
// The bound segment and the message file are both formats of this platform;
// docs/message-file.md describes them and the texts retrieval gives back on failure.
#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kernel/kernel.h"
#include "machine/record.h"

namespace quillor::platform {

namespace {

constexpr uint16_t kMaxInsertions = 9;
constexpr std::string_view kBoundSignature = "MKMSGSEG";
constexpr std::string_view kFileSignature = "MSGFILE";

// The bound-message segment: a header, `count` directory entries, then the texts.
struct BoundHeader {
  static constexpr Field<Bytes<8>> signature{0x00};  // "MKMSGSEG"
  static constexpr Field<uint16_t> count{0x08};
  static constexpr uint16_t kSize = 10;
};
static_assert(Tiles(BoundHeader::kSize, BoundHeader::signature, BoundHeader::count));

// One directory entry: the message number and where its text lies in the segment. The
// text has no terminator and no CR LF; retrieval treats it as a line of the message file.
struct BoundEntry {
  static constexpr Field<uint16_t> number{0x00};
  static constexpr Field<uint16_t> textOffset{0x02};
  static constexpr Field<uint16_t> textLength{0x04};
  static constexpr uint16_t kSize = 6;
};
static_assert(Tiles(BoundEntry::kSize, BoundEntry::number, BoundEntry::textOffset,
                    BoundEntry::textLength));

enum class Lookup : uint8_t { Found, Missing, Invalid };

[[nodiscard]] bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] bool IsComponentChar(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Finds message `number` in the contents of a message file. A file whose first line is not
// the signature, or with a line that is neither blank, a comment nor a message, or with a
// number given twice, is invalid as a whole.
[[nodiscard]] Lookup FindInMessageFile(std::string_view content, uint16_t number,
                                       std::string* text) {
  bool first = true;
  bool found = false;
  std::vector<bool> seen(0x10000, false);
  while (!content.empty() || first) {
    const std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const std::size_t n = kFileSignature.size();
      if (line.size() < n + 2 || line.substr(0, n) != kFileSignature || line[n] != ' ')
        return Lookup::Invalid;
      const std::string_view component = line.substr(n + 1);
      if (component.size() > 8 ||
          !std::all_of(component.begin(), component.end(), IsComponentChar))
        return Lookup::Invalid;
      continue;
    }
    if (line.empty() || line.front() == ';') continue;
    std::size_t digits = 0;
    uint32_t value = 0;
    while (digits < line.size() && digits < 6 && IsDigit(line[digits]))
      value = value * 10 + static_cast<uint32_t>(line[digits++] - '0');
    if (digits == 0 || digits > 5 || value > 0xFFFF) return Lookup::Invalid;
    if (digits < line.size() && line[digits] != ' ') return Lookup::Invalid;
    if (seen[value]) return Lookup::Invalid;
    seen[value] = true;
    if (value == number) {
      *text = std::string(line.substr(std::min(line.size(), digits + 1)));
      found = true;
    }
  }
  return found ? Lookup::Found : Lookup::Missing;
}

// Replaces %1 to %9 by the insertion strings and ends the text with CR LF, unless it ends
// with %0. A %n without an insertion string, and every other %, stays as it is.
[[nodiscard]] std::string Expand(std::string_view raw, const std::vector<std::string>& insertions) {
  bool lineEnd = true;
  if (raw.size() >= 2 && raw.substr(raw.size() - 2) == "%0") {
    raw.remove_suffix(2);
    lineEnd = false;
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] >= '1' && raw[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(raw[i + 1] - '0');
      if (n <= insertions.size()) {
        out += insertions[n - 1];
        ++i;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  if (lineEnd) out += "\r\n";
  return out;
}

[[nodiscard]] bool HasDirectory(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

[[nodiscard]] std::string MissingText(uint16_t number, std::string_view file) {
  return "SYS0317: Message " + std::to_string(number) + " is not in the message file " +
         std::string(file) + ".\r\n";
}
[[nodiscard]] std::string UnreadableText(uint16_t number, std::string_view file) {
  return "SYS0318: The message file " + std::string(file) +
         " was not found or cannot be read; message " + std::to_string(number) +
         " cannot be shown.\r\n";
}
[[nodiscard]] std::string InvalidText(uint16_t number, std::string_view file) {
  return "SYS0319: The message file " + std::string(file) +
         " is not a valid message file; message " + std::to_string(number) +
         " cannot be shown.\r\n";
}
[[nodiscard]] std::string TooManyInsertionsText(uint16_t number, uint16_t count) {
  return "SYS0320: Message " + std::to_string(number) + " was asked for with " +
         std::to_string(count) + " insertion strings; at most 9 are allowed.\r\n";
}

}  // namespace

// ---- the bound-message segment -------------------------------------------------------------

void Kernel::AddBoundMessage(uint16_t number, std::string text) {
  boundTexts_[number] = std::move(text);
  RebuildBoundSegment();
}

void Kernel::RebuildBoundSegment() {
  uint32_t size = BoundHeader::kSize + uint32_t{BoundEntry::kSize} * static_cast<uint32_t>(boundTexts_.size());
  for (const auto& [number, text] : boundTexts_) size += static_cast<uint32_t>(text.size());
  if (size > 0x10000) throw std::length_error("the bound messages do not fit in one segment");
  const auto phys = m_.AllocPhys(size, true);
  if (!phys) throw std::runtime_error("no memory for the bound-message segment");
  // Privilege 3, so that programs as well as drivers can read it, as a segment of their own.
  const Selector sel =
      m_.AllocGdt(*phys, static_cast<uint16_t>(size - 1), SegmentType::DataReadWrite, 3);
  const FarPtr seg{0, sel.raw};

  Rec<BoundHeader> header{seg};
  std::array<uint8_t, 8> signature{};
  std::copy(kBoundSignature.begin(), kBoundSignature.end(), signature.begin());
  header.SetBytes(m_, BoundHeader::signature, signature);
  header.Set(m_, BoundHeader::count, static_cast<uint16_t>(boundTexts_.size()));
  uint32_t textAt = BoundHeader::kSize + uint32_t{BoundEntry::kSize} * static_cast<uint32_t>(boundTexts_.size());
  uint16_t i = 0;
  for (const auto& [number, text] : boundTexts_) {
    Rec<BoundEntry> entry{seg + (BoundHeader::kSize + uint32_t{BoundEntry::kSize} * i++)};
    entry.Set(m_, BoundEntry::number, number);
    entry.Set(m_, BoundEntry::textOffset, static_cast<uint16_t>(textAt));
    entry.Set(m_, BoundEntry::textLength, static_cast<uint16_t>(text.size()));
    if (!text.empty())
      m_.WriteBlock(seg + textAt, text.data(), static_cast<uint16_t>(text.size()));
    textAt += static_cast<uint32_t>(text.size());
  }

  // The old segment goes; freeing its memory also ends its selector.
  if (const auto old = m_.DescriptorOf(Selector{boundMessages_.selector}, &m_.KernelContext()))
    m_.FreePhys(old->base);
  boundMessages_ = seg;
}

std::optional<std::string> Kernel::BoundText(FarPtr boundSegment, uint16_t number) {
  // The segment is read as the caller could read it; one that the caller cannot read, or
  // that is not a bound-message segment, holds no messages.
  if (!CallerCan(boundSegment, BoundHeader::kSize, false)) return std::nullopt;
  const Rec<BoundHeader> header{boundSegment};
  const auto signature = header.GetBytes(m_, BoundHeader::signature);
  if (!std::equal(signature.begin(), signature.end(), kBoundSignature.begin()))
    return std::nullopt;
  const uint16_t count = header.Get(m_, BoundHeader::count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = BoundHeader::kSize + uint32_t{BoundEntry::kSize} * i;
    if (uint32_t{boundSegment.offset} + at + BoundEntry::kSize > 0x10000) return std::nullopt;
    const Rec<BoundEntry> entry{boundSegment + at};
    if (!CallerCan(entry.ptr, BoundEntry::kSize, false)) return std::nullopt;
    if (entry.Get(m_, BoundEntry::number) != number) continue;
    const uint16_t offset = entry.Get(m_, BoundEntry::textOffset);
    const uint16_t length = entry.Get(m_, BoundEntry::textLength);
    const FarPtr textAt = boundSegment + offset;
    if (uint32_t{boundSegment.offset} + offset + length > 0x10000 ||
        !CallerCan(textAt, length, false))
      return std::nullopt;
    std::string text(length, '\0');
    if (length != 0) m_.ReadBlock(textAt, text.data(), length);
    return text;
  }
  return std::nullopt;
}

// ---- retrieval -------------------------------------------------------------------------------

uint16_t Kernel::RetrieveMessage(FarPtr boundSegment, uint16_t number, std::string_view file,
                                 const std::vector<std::string>& insertions,
                                 std::string* text) {
  if (auto bound = BoundText(boundSegment, number)) {
    *text = Expand(*bound, insertions);
    return 0;
  }

  // A name without a directory is looked for in each directory of the message path; the
  // first that holds a regular file of that name wins. The file is read as the file
  // services read a file: beneath its drive's directory, never through a link, nothing but
  // a regular file.
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> content;
  if (HasDirectory(file)) {
    FileSystem::Contents read = fs_.ReadFile(file, kWhole);
    if (read.error == 0) content = std::move(read.bytes);
  } else {
    for (const std::string& dir : messagePath_) {
      std::string candidate = dir;
      if (!candidate.empty() && candidate.back() != '\\' && candidate.back() != '/' &&
          candidate.back() != ':')
        candidate += '\\';
      candidate += file;
      FileSystem::Contents read = fs_.ReadFile(candidate, kWhole);
      if (read.error == 0) {
        content = std::move(read.bytes);
        break;
      }
    }
  }
  if (!content) {
    *text = UnreadableText(number, file);
    return error::kMessageFileUnreadable;
  }
  std::string raw;
  switch (FindInMessageFile(*content, number, &raw)) {
    case Lookup::Found:
      *text = Expand(raw, insertions);
      return 0;
    case Lookup::Missing:
      *text = MissingText(number, file);
      return error::kMessageNotFound;
    case Lookup::Invalid:
      break;
  }
  *text = InvalidText(number, file);
  return error::kMessageFileInvalid;
}

uint16_t Kernel::ServeDosGetMessage(Machine& m, DosCallMade& call) {
  // The toolkit routine: it passes its arguments on with the far address of the
  // bound-message segment pushed last.
  using F = DosGetMessageFrame;
  const FarPtr lengthOut = Arg(m, F::lengthOut);
  const FarPtr fileName = Arg(m, F::fileName);
  const uint16_t number = Arg(m, F::number);
  const uint16_t bufferSize = Arg(m, F::bufferSize);
  const FarPtr buffer = Arg(m, F::buffer);
  const uint16_t count = Arg(m, F::insertionCount);
  const FarPtr table = Arg(m, F::insertionTable);
  uint16_t result = 0;
  retrieval_ = {};
  if (call.fail) {
    result = call.Error(error::kMessageFileUnreadable);
  } else {
    result = CallService<DosTrueGetMessageFrame>(m, trueGetMessage_, table, count, buffer,
                                                 bufferSize, number, fileName, lengthOut,
                                                 boundMessages_);
  }
  std::string file;
  CallArgs& args = call.args;
  args = {{"number", number}};
  if (ReadCallerString(fileName, kMaxPathSize, &file) != 0) {
    file = "(unreadable name)";
  } else {
    args.push_back({"fileName", file});
  }
  args.push_back({"bufferSize", bufferSize});
  args.push_back({"insertionCount", count});
  if (retrieval_.given) {
    args.push_back({"insertions", std::move(retrieval_.insertions)});
    args.push_back({"length", static_cast<int64_t>(retrieval_.text.size())});
    args.push_back({"text", std::move(retrieval_.text)});
  }
  retrieval_ = {};
  call.detail = "message " + std::to_string(number) + " file " + file;
  return result;
}

void Kernel::ServeDosTrueGetMessage(Machine& m) {
  using F = DosTrueGetMessageFrame;
  const FarPtr boundSegment = Arg(m, F::boundSegment);
  const FarPtr lengthOut = Arg(m, F::lengthOut);
  const FarPtr fileName = Arg(m, F::fileName);
  const uint16_t number = Arg(m, F::number);
  const uint16_t bufferSize = Arg(m, F::bufferSize);
  const FarPtr buffer = Arg(m, F::buffer);
  const uint16_t count = Arg(m, F::insertionCount);
  const FarPtr table = Arg(m, F::insertionTable);

  uint16_t result = 0;
  std::string file;
  std::string text;
  if (!CallerCan(lengthOut, 2, true) || !CallerCan(buffer, bufferSize, true) ||
      ReadCallerString(fileName, kMaxPathSize, &file) != 0) {
    m.Return(error::kInvalidParameter, F::kSize);  // nowhere to put a text
    return;
  }
  if (count > kMaxInsertions) {
    text = TooManyInsertionsText(number, count);
    result = error::kInsertionCountInvalid;
  } else {
    std::vector<std::string> insertions(count);
    const bool tableOk = count == 0 || CallerCan(table, uint32_t{count} * 4, false);
    for (uint16_t i = 0; tableOk && i < count; ++i) {
      const FarPtr p = m.ReadFar(table + uint32_t{i} * 4);
      if (ReadCallerString(p, 0xFFFF, &insertions[i]) != 0) {
        result = error::kInvalidParameter;
        break;
      }
    }
    if (!tableOk || result != 0) {
      m.Return(error::kInvalidParameter, F::kSize);
      return;
    }
    result = RetrieveMessage(boundSegment, number, file, insertions, &text);
    retrieval_.insertions = std::move(insertions);
  }
  // A text longer than the buffer is cut to it; the cut is reported unless retrieval
  // already failed for a weightier reason.
  if (text.size() > bufferSize) {
    text.resize(bufferSize);
    if (result == 0) result = error::kMessageTooLong;
  }
  if (!text.empty()) m.WriteBlock(buffer, text.data(), static_cast<uint16_t>(text.size()));
  m.Write16(lengthOut, static_cast<uint16_t>(text.size()));
  retrieval_.given = true;
  retrieval_.text = std::move(text);
  m.Return(result, F::kSize);
}

// ---- DosPutMessage ---------------------------------------------------------------------------

uint16_t Kernel::ServeDosPutMessage(Machine& m, DosCallMade& call) {
  using F = DosPutMessageFrame;
  const FarPtr text = Arg(m, F::text);
  const uint16_t length = Arg(m, F::length);
  const uint16_t handle = Arg(m, F::handle);
  uint16_t result = 0;
  uint16_t written = 0;
  if (call.fail) {
    result = call.Error(error::kWriteFault);
  } else {
    result = WriteHandle(handle, text, length, &written);
  }
  call.detail = "handle " + std::to_string(handle) + " length " + std::to_string(length);
  call.args = {{"handle", handle}, {"length", length}};
  return result;
}

}  // namespace quillor::platform
