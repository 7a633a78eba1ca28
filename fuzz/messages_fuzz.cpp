// The message file reader and DosGetMessage, as a driver calls it: an arbitrary message file,
// message number, insertion strings, buffer size and bound message, and now and then a bad
// pointer where the service must refuse (87). The result, the length word, the text in the
// buffer, and the bytes behind the buffer (never written) are held against a second reading
// of the format (docs/message-file.md) written here. Nothing may fault.
//
// Input: number (2 bytes), insertion count, buffer size (2 bytes), choices, bound number (2
// bytes), bound text length; then the bound text, each insertion as a length byte and its
// bytes, and the rest is the message file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"
#include "start_rig.h"

namespace {

using namespace quillor;
using fuzzing::Finding;
using fuzzing::Input;
using platform::FarPtr;


// ---- the format, read again ---------------------------------------------------------------

struct Lookup {
  enum Kind { Found, Missing, Invalid } kind = Missing;
  std::string raw;
};

bool Digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool Alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

Lookup ReadFile(std::string_view content, uint16_t number) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = content.find('\n', start);
    std::string_view line = content.substr(start, lf == std::string_view::npos ? content.npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
    if (start == content.size()) break;  // the last line has its line end
  }
  Lookup out;
  const std::string_view sig = lines[0];
  if (sig.substr(0, 8) != "MSGFILE " || sig.size() < 9 || sig.size() > 16) return {Lookup::Invalid, {}};
  for (char c : sig.substr(8))
    if (!Alnum(c)) return {Lookup::Invalid, {}};
  std::set<unsigned> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line[0] == ';') continue;
    const std::size_t blank = line.find(' ');
    const std::string_view num = line.substr(0, blank);
    if (num.empty() || num.size() > 5 || !Digits(num)) return {Lookup::Invalid, {}};
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(num)));
    if (value > 65535 || !seen.insert(value).second) return {Lookup::Invalid, {}};
    if (value == number) {
      out.kind = Lookup::Found;
      out.raw = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
    }
  }
  return out;
}

std::string Expand(std::string raw, const std::vector<std::string>& insertions) {
  bool crlf = true;
  if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "%0") == 0) {
    raw.resize(raw.size() - 2);
    crlf = false;
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 1 < raw.size()) {
      const int n = raw[i + 1] - '0';
      if (n >= 1 && n <= 9 && static_cast<std::size_t>(n) <= insertions.size()) {
        out += insertions[static_cast<std::size_t>(n - 1)];
        ++i;
        continue;
      }
    }
    out += raw[i];
  }
  return crlf ? out + "\r\n" : out;
}

struct Want {
  uint16_t result = 0;
  std::optional<std::string> text;  // none: nothing written, the length word untouched
};

// ---- the set-up ---------------------------------------------------------------------------

// The machine as it starts for every input: the bound messages and the segments of one call
// do not pile up. It is started once and put back (the machine and the kernel kept) before
// each input.
struct Rig {
  platform::Machine m;
  platform::Kernel k{m};
  platform::Context& ctx = k.SysInitContext();
  std::shared_ptr<const platform::Machine::Kept> keptMachine;
  platform::Kernel::Kept keptKernel;
  explicit Rig(const fuzzing::BootDrive& drive) {
    k.MapDrive('C', drive.root());
    keptKernel = k.Keep();
    keptMachine = m.Keep();
  }
  void PutBack() {
    m.Restore(*keptMachine);
    k.Restore(keptKernel);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const fuzzing::BootDrive drive;
  static const bool made = [] {
    std::filesystem::create_directories(drive.root() / "MSG");
    return true;
  }();
  (void)made;
  static Rig rig(drive);
  rig.PutBack();
  platform::Machine& m = rig.m;
  platform::Kernel& k = rig.k;
  Input in(data, size);
  const uint16_t number = in.U16();
  const uint8_t count = static_cast<uint8_t>(in.U8() % 12);
  const uint16_t bufferSize = static_cast<uint16_t>(in.U16() % 400);
  const uint8_t choice = in.U8();
  const uint16_t boundNumber = in.U16();
  const std::string bound = in.Bytes(in.U8() % 64);
  std::vector<std::string> insertions;
  for (uint8_t i = 0; i < count; ++i) {
    std::string s = in.Bytes(in.U8() % 24);
    insertions.push_back(s.substr(0, s.find('\0')));
  }
  const std::string file = in.Rest();

  // Where the message file lies and how it is named.
  static const char* const kNames[] = {"kvd.msg", "C:\\MSG\\kvd.msg", "nothere.msg", "MSG"};
  const std::string name = kNames[choice & 3];
  drive.Write("kvd.msg", file);
  drive.Write("MSG/kvd.msg", file);
  const bool useBound = (choice & 4) != 0;
  if (useBound) k.AddBoundMessage(boundNumber, bound);
  // A bad pointer now and then, each where the service must refuse.
  const unsigned bad = (choice >> 3) & 7;  // 1 buffer short, 2 length read-only, 3 bad insertion

  const platform::ScopedContext scope(m, rig.ctx);
  constexpr uint16_t kSpare = 4;
  const FarPtr buffer = k.NewSegment(rig.ctx, static_cast<uint16_t>(bufferSize + kSpare), true);
  m.FillBlock(buffer, 0xEE, static_cast<uint16_t>(bufferSize + kSpare));
  // A buffer one byte shorter than its size says.
  const bool refuseBuffer = bad == 1 && bufferSize > 1;
  const FarPtr shortBuffer =
      refuseBuffer ? k.NewSegment(rig.ctx, static_cast<uint16_t>(bufferSize - 1), true) : FarPtr{};
  const FarPtr length = k.NewSegment(rig.ctx, 2, true, bad != 2);
  const FarPtr table =
      count == 0 ? FarPtr{} : k.NewSegment(rig.ctx, static_cast<uint16_t>(4 * count), true);
  for (std::size_t i = 0; i < insertions.size(); ++i)
    m.WriteFar(table + static_cast<uint32_t>(4 * i), k.NewString(rig.ctx, insertions[i], true));
  const bool refuseInsertion = bad == 3 && count != 0 && count <= 9;
  if (refuseInsertion) {
    // A string with no terminator before the end of its segment.
    const FarPtr unterminated = k.NewSegment(rig.ctx, 3, true);
    m.FillBlock(unterminated, 'x', 3);
    m.WriteFar(table + static_cast<uint32_t>(4 * (count - 1)), unterminated);
  }

  const uint16_t result = platform::dos::GetMessage(
      m, k.Imports(), table, count, refuseBuffer ? shortBuffer : buffer, bufferSize, number,
      k.NewString(rig.ctx, name, true), length);
  // The length word read by the kernel's view (it may be read-only for the caller).
  uint16_t lengthWord = 0;
  {
    const auto d = m.DescriptorOf(platform::Selector{length.selector}, &rig.ctx);
    uint8_t b[2];
    m.PhysRead(d->base + length.offset, b, 2);
    lengthWord = static_cast<uint16_t>(b[0] | (b[1] << 8));
  }

  // What the format says.
  Want want;
  const bool refused = refuseBuffer || bad == 2 || refuseInsertion;
  if (refused) {
    want.result = 87;
  } else if (count > 9) {
    want.result = 320;
    want.text = "SYS0320: Message " + std::to_string(number) + " was asked for with " +
                std::to_string(count) + " insertion strings; at most 9 are allowed.\r\n";
  } else if (useBound && boundNumber == number) {
    want.text = Expand(bound, insertions);
  } else if ((choice & 3) >= 2) {
    want.result = 318;
    want.text = "SYS0318: The message file " + name +
                " was not found or cannot be read; message " + std::to_string(number) +
                " cannot be shown.\r\n";
  } else {
    const Lookup l = ReadFile(file, number);
    if (l.kind == Lookup::Found) {
      want.text = Expand(l.raw, insertions);
    } else if (l.kind == Lookup::Missing) {
      want.result = 317;
      want.text = "SYS0317: Message " + std::to_string(number) + " is not in the message file " +
                  name + ".\r\n";
    } else {
      want.result = 319;
      want.text = "SYS0319: The message file " + name + " is not a valid message file; message " +
                  std::to_string(number) + " cannot be shown.\r\n";
    }
  }
  if (want.text && want.text->size() > bufferSize) {
    want.text->resize(bufferSize);
    if (want.result == 0) want.result = 316;
  }

  if (result != want.result) {
    std::fprintf(stderr, "result %u, the format says %u\n", result, want.result);
    Finding("DosGetMessage's result is not the format's");
  }
  if (!want.text) {
    if (lengthWord != 0) Finding("a refused retrieval wrote the length word");
    for (uint16_t i = 0; i < bufferSize; ++i)
      if (m.Read8(buffer + i) != 0xEE) Finding("a refused retrieval wrote into the buffer");
  } else {
    if (lengthWord != want.text->size()) Finding("the length word is not the text's length");
    std::string got(bufferSize, '\0');
    if (bufferSize) m.ReadBlock(buffer, got.data(), bufferSize);
    if (got.substr(0, want.text->size()) != *want.text) Finding("the text is not the format's");
  }
  for (uint16_t i = 0; i < kSpare; ++i)
    if (m.Read8(buffer + uint32_t{bufferSize} + i) != 0xEE) Finding("written behind the buffer");
  return 0;
}
