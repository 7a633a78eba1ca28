// The kernel's frame: its code segment with the entries of DevHlp and the Dos services, the
// packet area, the bound-message segment, failure injection, the record, and the segments
// and checks that the services share.
#include "kernel/kernel.h"

#include <array>
#include <stdexcept>

namespace quillor::platform {

namespace {
// Entry offsets in the kernel's code segment.
constexpr uint16_t kDevHlpOffset = 0x0010;
// Each offset is the key under which the constructor binds one host routine, so offsets must be
// distinct and lie below kKernelCodeSize.
constexpr uint16_t kDosOpenOffset = 0x0100;
constexpr uint16_t kDosReadOffset = 0x0110;
constexpr uint16_t kDosWriteOffset = 0x0120;
constexpr uint16_t kDosCloseOffset = 0x0130;
constexpr uint16_t kDosDevIOCtlOffset = 0x0140;
constexpr uint16_t kDosGetMessageOffset = 0x0150;
constexpr uint16_t kDosTrueGetMessageOffset = 0x0160;
constexpr uint16_t kDosPutMessageOffset = 0x0170;
constexpr uint16_t kDosChgFilePtrOffset = 0x0180;
constexpr uint16_t kKernelCodeSize = 0x1000;
}  // namespace

// ---- recorder ------------------------------------------------------------------------------

std::vector<Event> Recorder::Of(Event::Kind kind) const {
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::vector<Event> Recorder::CallsOf(Service s) const {
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.kind == Event::Kind::ServiceCall && e.service == s) out.push_back(e);
  return out;
}

std::string Recorder::Console() const {
  std::string out;
  for (const auto& e : events_)
    if (e.kind == Event::Kind::Console) out.append(e.data.begin(), e.data.end());
  return out;
}

// ---- construction --------------------------------------------------------------------------

Kernel::Kernel(Machine& m) : m_(m) {
  const auto codePhys = m_.AllocPhys(kKernelCodeSize, true);
  if (!codePhys) throw std::runtime_error("no memory for the kernel");
  kernelCode_ = m_.AllocGdt(*codePhys, kKernelCodeSize - 1, SegmentType::CodeExecuteRead, 0);
  auto bind = [this](uint16_t offset, void (Kernel::*serve)(Machine&)) {
    m_.BindEntries(kernelCode_, {{offset, [this, serve](Machine& mm) { (this->*serve)(mm); }}});
    return FarPtr{offset, kernelCode_.raw};
  };
  // DevHlp is reached by drivers, at privilege 0, directly. The Dos services are reached
  // through call gates at privilege 3, so that a program can call them: the gate takes it
  // to privilege 0 on its inner stack and copies the words of the service's frame there
  // (kernel/service_frames.h).
  auto gate = [this](FarPtr entry, uint8_t argumentWords) {
    return FarPtr{0, m_.AllocGate(entry, argumentWords, 3).raw};
  };
  devHlpEntry_ = bind(kDevHlpOffset, &Kernel::ServeDevHlp);
  // The Dos services, one entry each in the rows' order, and the gate that reaches it.
  constexpr std::array<uint16_t, kDosCallCount> dosOffsets = {
#define QUILLOR_DOS_OFFSET(name, import, service, frame) kDos##name##Offset,
      QUILLOR_DOS_CALLS(QUILLOR_DOS_OFFSET)
#undef QUILLOR_DOS_OFFSET
  };
  for (std::size_t i = 0; i < kDosCallCount; ++i) {
    const auto call = static_cast<DosCall>(i);
    m_.BindEntries(kernelCode_, {{dosOffsets[i], [this, call](Machine& mm) { ServeDos(mm, call); }}});
    imports_[call] = gate(FarPtr{dosOffsets[i], kernelCode_.raw}, DosArgumentWords(call));
  }
  // The kernel's own retrieval of a message, which the toolkit's DosGetMessage calls.
  trueGetMessage_ = bind(kDosTrueGetMessageOffset, &Kernel::ServeDosTrueGetMessage);

  const FarPtr packets = NewSegment(m_.KernelContext(), kPacketSlots * kLargestPacket, false);
  packetArea_ = Selector{packets.selector};

  // The toolkit's bound-message segment: signature and a message count of 0.
  boundMessages_ = NewSegment(m_.KernelContext(), 16, false);
  const char sig[8] = {'M', 'K', 'M', 'S', 'G', 'S', 'E', 'G'};
  m_.WriteBlock(boundMessages_, sig, 8);
  m_.Write16(boundMessages_ + 8, 0);

  sysInit_ = &m_.CreateContext("system initialization", 0);
}

Kernel::~Kernel() = default;

std::optional<FarPtr> Kernel::Import(std::string_view name) const {
  const auto call = DosCallNamed(name);
  if (!call) return std::nullopt;
  return imports_[*call];
}

// ---- the Dos services' entry ------------------------------------------------------------------

void Kernel::ServeDos(Machine& m, DosCall c) {
  struct Handler {
    uint16_t (Kernel::*serve)(Machine&, DosCallMade&);
    uint16_t frameSize;
  };
  static constexpr std::array<Handler, kDosCallCount> kHandlers = {{
#define QUILLOR_DOS_HANDLER(name, import, service, frame) {&Kernel::ServeDos##name, frame::kSize},
      QUILLOR_DOS_CALLS(QUILLOR_DOS_HANDLER)
#undef QUILLOR_DOS_HANDLER
  }};
  const Handler& h = kHandlers[static_cast<std::size_t>(c)];
  DosCallMade call;
  call.fail = Injected(ServiceOf(c), &call.injected);
  const uint16_t result = (this->*h.serve)(m, call);
  RecordCall(ServiceOf(c), result, std::move(call.detail), std::move(call.args));
  m.Return(result, h.frameSize);
}

// ---- failure injection and the record of calls ---------------------------------------------

void Kernel::FailAt(Service s, uint32_t nth, uint16_t errorNumber) {
  // The key is an absolute call number: with 3 calls already counted, nth 2 arms call 5. Arming
  // the same call again replaces its error number.
  failAt_[{s, calls_[static_cast<std::size_t>(s)] + nth}] = errorNumber;
}

void Kernel::ClearFailures() { failAt_.clear(); }

// Must run once for each call of a service, as it does the counting that FailAt and Calls rely on.
bool Kernel::Injected(Service s, uint16_t* errorOut) {
  // Counted before the lookup, so the first call is number 1, and a call that is made to fail
  // counts too.
  const uint32_t n = ++calls_[static_cast<std::size_t>(s)];
  auto it = failAt_.find({s, n});
  if (it == failAt_.end()) return false;
  // May hand back 0, which means that the call fails with the service's usual error, not that it
  // succeeds; the return value alone tells whether to fail.
  if (errorOut) *errorOut = it->second;
  // An armed failure strikes once. The number is read out first because erasing ends the iterator.
  failAt_.erase(it);
  return true;
}

void Kernel::RecordCall(Service s, uint16_t result, std::string detail, CallArgs args) {
  Event e{Event::Kind::ServiceCall, s, m_.CurrentContext().id, result, std::move(detail), {},
          std::move(args)};
  recorder_.Add(std::move(e));
}

void Kernel::Console(std::string_view bytes) {
  // Console output belongs to no service, so kCount stands in the service field.
  recorder_.Add(Event{Event::Kind::Console, Service::kCount, m_.CurrentContext().id, 0, {},
                      std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

// ---- memory for host-side callers ----------------------------------------------------------

FarPtr Kernel::NewSegment(Context& ctx, uint16_t size, bool local, bool writable) {
  // A size of 0 still gets one byte, because a limit of 0 already makes offset 0 valid.
  const auto phys = m_.AllocPhys(size == 0 ? 1 : size, true);
  if (!phys) throw std::runtime_error("no memory for a segment");
  // A host-side helper: the segment starts zeroed, which AllocPhys never promises.
  const std::vector<uint8_t> zeros(size == 0 ? 1 : size, 0);
  // Writing by physical address needs no selector, so this works before the descriptor exists and
  // also for a segment that will be read-only.
  m_.PhysWrite(*phys, zeros.data(), static_cast<uint32_t>(zeros.size()));
  const SegmentType type = writable ? SegmentType::DataReadWrite : SegmentType::DataReadOnly;
  const uint16_t limit = static_cast<uint16_t>(size == 0 ? 0 : size - 1);
  const Selector sel = local ? m_.AllocLdt(ctx, *phys, limit, type, ctx.privilege)
                             : m_.AllocGdt(*phys, limit, type, 0);
  return FarPtr{0, sel.raw};
}

FarPtr Kernel::NewString(Context& ctx, std::string_view text, bool local) {
  // The terminator needs a byte too: 0xFFFE characters make a size of 0xFFFF, while one more would
  // wrap the 16-bit size to 0.
  if (text.size() >= 0xFFFF) throw std::invalid_argument("string too long for a segment");
  const FarPtr p = NewSegment(ctx, static_cast<uint16_t>(text.size() + 1), local);
  // The context is passed along because a local selector has meaning only in that context's own
  // table.
  const auto d = m_.DescriptorOf(Selector{p.selector}, &ctx);
  // Only the characters are copied; the terminating NUL is the last byte of the zeroed segment.
  m_.PhysWrite(d->base, text.data(), static_cast<uint32_t>(text.size()));
  return p;
}

// ---- what the services check of their caller -----------------------------------------------

bool Kernel::CallerCan(FarPtr p, uint32_t size, bool write) const {
  // A transfer of no bytes passes whatever p holds, even a null selector, since nothing will be
  // touched.
  return size == 0 || m_.CanAccess(m_.CurrentContext(), p, size, write);
}

uint16_t Kernel::ReadCallerString(FarPtr p, uint16_t max, std::string* out) {
  // Unterminated leaves the switch for the return below it, which also gives the function a result
  // on every path.
  switch (m_.ReadCallerString(m_.CurrentContext(), p, max, out)) {
    case Machine::StringRead::Ok: return 0;
    case Machine::StringRead::Unreadable: return error::kInvalidParameter;
    case Machine::StringRead::Unterminated: break;
  }
  return error::kFilenameTooLong;
}

// ---- names -----------------------------------------------------------------------------------

Kernel::Resolved Kernel::ResolvePath(std::string_view name) const {
  const FileSystem::Located where = fs_.Locate(name);
  if (where.error != 0) return Resolved{std::nullopt, where.error};
  return Resolved{where.host, 0};
}

// Copies state member by member, so a new member that a step can change needs a place in Kept,
// here and in Restore.
Kernel::Kept Kernel::Keep() const {
  Kept k;
  k.events = recorder_.Events().size();
  k.calls = calls_;
  k.failAt = failAt_;
  k.boundMessages = boundMessages_;
  k.boundTexts = boundTexts_;
  k.retrievalGiven = retrieval_.given;
  k.retrievalInsertions = retrieval_.insertions;
  k.retrievalText = retrieval_.text;
  k.packetDepth = packetDepth_;
  k.devices = devices_;
  k.files = fs_.Keep();
  k.messagePath = messagePath_;
  return k;
}

void Kernel::Restore(const Kept& k) {
  // Truncating can only drop later events; it cannot bring back ones cleared since Keep.
  recorder_.Truncate(k.events);
  // The counts and the armed failures go back together, because the keys of failAt_ are absolute
  // call numbers measured against calls_.
  calls_ = k.calls;
  failAt_ = k.failAt;
  // This is only the segment's address; its bytes live in the machine's memory and return with the
  // machine's own restore.
  boundMessages_ = k.boundMessages;
  boundTexts_ = k.boundTexts;
  retrieval_.given = k.retrievalGiven;
  retrieval_.insertions = k.retrievalInsertions;
  retrieval_.text = k.retrievalText;
  packetDepth_ = k.packetDepth;
  devices_ = k.devices;
  fs_.Restore(k.files);
  messagePath_ = k.messagePath;
}

}  // namespace quillor::platform
