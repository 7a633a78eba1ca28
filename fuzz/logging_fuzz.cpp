// The message-logging device "dessik$$": a program or a driver opens it and sends generic I/O
// controls with arbitrary categories, functions and parameter blocks, whose strings and
// insertion table are good, missing, unterminated, too long, of another privilege, read-only
// or arbitrary. What the device records and answers is held against what the caller put
// there: a request of category 0x90 function 1 is recorded once, readable exactly when the
// block, both names, the table and every insertion can be read by the caller (at most 9
// insertions, each string terminated within 260 bytes), with those strings; any other
// request is not recorded. Nothing may fault.
//
// Input: caller, category, function, block offset, component, file, count, number, then for
// each string pointer a kind byte, an offset byte and its text (length byte and bytes).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/logging_device.h"
#include "start_rig.h"

namespace {

using namespace quillor;
using fuzzing::Finding;
using fuzzing::Input;
using platform::FarPtr;


constexpr uint16_t kMax = platform::LoggingDevice::kMaxString;  // terminator included
constexpr uint16_t kReadOnlySize = 0x800;

// The memory of one caller: segments made once, rewritten for every input.
struct Caller {
  platform::Context& ctx;
  FarPtr block, strings, table, readOnly;
  FarPtr name{}, words{};  // the device's name, and the handle and action DosOpen answers
  uint16_t used = 0;  // bytes of `strings` given out for this input
  uint16_t readOnlyUsed = 0;  // and of `readOnly`

  Caller(platform::Kernel& k, platform::Context& c, bool local)
      : ctx(c),
        block(k.NewSegment(c, 64, local)),
        strings(k.NewSegment(c, 0x2000, local)),
        table(k.NewSegment(c, 64, local)),
        readOnly(k.NewSegment(c, kReadOnlySize, local, false)) {}
};

struct Rig {
  platform::Machine m;
  platform::Kernel k{m};
  platform::Context& program = m.CreateContext("program", 3);
  Caller user{k, program, true};
  Caller driver{k, k.SysInitContext(), false};
  FarPtr privileged = k.NewSegment(k.SysInitContext(), 0x800, false);  // DPL 0, global
  uint16_t privilegedUsed = 0;
  platform::LoggingDevice device{k};

  Rig() {
    for (Caller* c : {&user, &driver}) {
      // The last bytes of the read-only segment hold no terminator.
      const auto d = m.DescriptorOf(platform::Selector{c->readOnly.selector}, &c->ctx);
      const std::string end(8, 'R');
      m.PhysWrite(d->base + kReadOnlySize - 8, end.data(), 8);
      c->name = k.NewString(c->ctx, "dessik$$", c == &user);
      c->words = k.NewSegment(c->ctx, 4, c == &user);
    }
  }
};

// A pointer to a string put somewhere, and what the device must read there: the string, or
// none when the caller cannot read it; unknown for an arbitrary pointer.
struct Placed {
  FarPtr ptr{};
  bool known = true;
  std::optional<std::string> readable;
};

Placed Place(Rig& r, Caller& c, Input& in) {
  platform::Machine& m = r.m;
  const uint8_t kind = in.U8();
  const uint8_t offset = in.U8();
  std::string text = in.Bytes(in.U8() % 64);
  text = text.substr(0, text.find('\0'));
  Placed p;
  switch (kind % 8) {
    case 0:
      return p;  // null
    case 1:
    case 2: {  // good
      p.ptr = c.strings + c.used;
      m.WriteBlock(p.ptr, text.c_str(), static_cast<uint16_t>(text.size() + 1));
      c.used = static_cast<uint16_t>(c.used + text.size() + 1);
      p.readable = text;
      return p;
    }
    case 3: {  // too long: kMax bytes without a terminator, then one
      p.ptr = c.strings + c.used;
      const std::string longer(kMax - 2 + offset % 3, 'L');
      m.WriteBlock(p.ptr, longer.c_str(), static_cast<uint16_t>(longer.size() + 1));
      c.used = static_cast<uint16_t>(c.used + longer.size() + 1);
      if (longer.size() < kMax) p.readable = longer;
      return p;
    }
    case 4: {  // running off the end of its segment
      const uint16_t n = static_cast<uint16_t>(1 + offset % 8);
      p.ptr = c.readOnly + static_cast<uint16_t>(kReadOnlySize - n);
      return p;
    }
    case 5: {  // in the caller's read-only segment: readable
      p.ptr = c.readOnly + c.readOnlyUsed;
      // Written by the platform, which may write there.
      const auto d = m.DescriptorOf(platform::Selector{c.readOnly.selector}, &c.ctx);
      m.PhysWrite(d->base + p.ptr.offset, text.c_str(), static_cast<uint32_t>(text.size() + 1));
      c.readOnlyUsed = static_cast<uint16_t>(c.readOnlyUsed + text.size() + 1);
      p.readable = text;
      return p;
    }
    case 6: {  // a privilege-0 segment: readable by a driver only
      p.ptr = r.privileged + r.privilegedUsed;
      const auto d = m.DescriptorOf(platform::Selector{r.privileged.selector});
      m.PhysWrite(d->base + p.ptr.offset, text.c_str(), static_cast<uint32_t>(text.size() + 1));
      r.privilegedUsed = static_cast<uint16_t>(r.privilegedUsed + text.size() + 1);
      if (&c == &r.driver) p.readable = text;
      return p;
    }
    default:
      p.ptr = FarPtr{static_cast<uint16_t>(offset * 0x101), in.U16()};
      p.known = false;
      return p;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  // A fresh machine now and then keeps the device's record of requests from growing for good.
  static std::unique_ptr<Rig> rig;
  static unsigned uses = 0;
  if (!rig || ++uses % 2048 == 0) rig = std::make_unique<Rig>();
  Rig& r = *rig;
  platform::Machine& m = r.m;
  Input in(data, size);
  const uint8_t who = in.U8();
  Caller& c = (who & 1) ? r.driver : r.user;
  const uint8_t category = (who & 2) ? in.U8() : platform::LoggingDevice::kCategory;
  const uint8_t function = (who & 4) ? in.U8() : platform::LoggingDevice::kFunction;
  const uint8_t blockAt = in.U8() % 64;
  const std::size_t before = r.device.Requests().size();
  const platform::ScopedContext scope(m, c.ctx);
  c.used = 0;
  c.readOnlyUsed = 0;
  r.privilegedUsed = 0;
  m.FillBlock(c.strings, 0x55, 0x2000);
  m.FillBlock(c.block, 0x66, 64);

  const Placed component = Place(r, c, in);
  const Placed file = Place(r, c, in);
  const uint16_t count = static_cast<uint16_t>(in.U8() % 12);
  const uint16_t number = in.U16();
  const uint8_t tableKind = in.U8();
  // The table: the caller's own, one straddling its end, or null.
  FarPtr table = tableKind % 4 == 0 ? FarPtr{} : c.table + (tableKind % 4 == 1 ? 64 - 2 * count : 0);
  std::vector<Placed> insertions;
  bool known = component.known && file.known;
  for (uint16_t i = 0; i < count; ++i) {
    insertions.push_back(Place(r, c, in));
    known = known && insertions.back().known;
    const FarPtr slot = table + static_cast<uint32_t>(4 * i);
    if (!table.IsNull() && uint32_t{slot.offset} + 4 <= 64) m.WriteFar(slot, insertions.back().ptr);
  }
  const bool tableReadable =
      count == 0 || (!table.IsNull() && uint32_t{table.offset} + 4u * count <= 64);

  // The block, which may straddle the end of its segment.
  const FarPtr block = c.block + blockAt;
  uint8_t bytes[platform::LogRequest::kSize] = {};
  const auto put16 = [&](uint16_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const auto putFar = [&](uint16_t at, FarPtr p) {
    put16(at, p.offset);
    put16(static_cast<uint16_t>(at + 2), p.selector);
  };
  putFar(platform::LogRequest::componentName.offset, component.ptr);
  putFar(platform::LogRequest::insertionTable.offset, table);
  put16(platform::LogRequest::insertionCount.offset, count);
  put16(platform::LogRequest::messageNumber.offset, number);
  putFar(platform::LogRequest::messageFile.offset, file.ptr);
  const uint16_t fits = static_cast<uint16_t>(std::min<int>(platform::LogRequest::kSize, 64 - blockAt));
  m.WriteBlock(block, bytes, fits);
  const bool blockReadable = fits == platform::LogRequest::kSize;

  if (platform::dos::Open(m, r.k.Imports(), c.name, c.words, c.words + 2, 0, 0, 1, 0x42) != 0)
    Finding("the logging device cannot be opened");
  const uint16_t handle = m.Read16(c.words);
  const uint16_t result =
      platform::dos::DevIOCtl(m, r.k.Imports(), FarPtr{}, block, function, category, handle);
  if (platform::dos::Close(m, r.k.Imports(), handle) != 0) Finding("the device did not close");
  const std::vector<platform::LoggedRequest> got(r.device.Requests().begin() +
                                                     static_cast<std::ptrdiff_t>(before),
                                                 r.device.Requests().end());
  const bool logging = category == platform::LoggingDevice::kCategory &&
                       function == platform::LoggingDevice::kFunction;
  if (!logging) {
    if (!got.empty() || result == 0) Finding("another request was taken as a logging request");
    return 0;
  }
  if (got.size() != 1) Finding("a logging request was not recorded once");
  const platform::LoggedRequest& g = got[0];
  if (g.readable != (result == 0)) Finding("the answer and the record disagree");
  if (!known) return 0;

  bool readable = blockReadable && component.readable && file.readable;
  if (blockReadable) {
    if (count > 9 || !tableReadable) readable = false;
    for (const Placed& p : insertions) readable = readable && p.readable.has_value();
  }
  if (g.readable != readable) {
    std::fprintf(stderr, "device says %d, caller's memory says %d\n", g.readable, readable);
    Finding("the device's reading of the block is not the caller's memory");
  }
  if (!blockReadable) return 0;
  if (g.messageNumber != number || g.insertionCount != count) Finding("the block's words");
  if (g.component != component.readable || g.messageFile != file.readable) {
    std::fprintf(stderr, "component \"%s\" (put \"%s\"), file \"%s\" (put \"%s\")\n",
                 g.component.value_or("-").c_str(), component.readable.value_or("-").c_str(),
                 g.messageFile.value_or("-").c_str(), file.readable.value_or("-").c_str());
    Finding("the names are not what the caller put there");
  }
  if (readable) {
    if (g.insertions.size() != count) Finding("the insertions' count");
    for (uint16_t i = 0; i < count; ++i)
      if (g.insertions[i] != insertions[i].readable) Finding("an insertion differs");
  }
  return 0;
}
