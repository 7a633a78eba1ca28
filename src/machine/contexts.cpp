// Contexts: the processes of the machine, each with its local table and stacks, and the
// switch from one to another, as a task switch makes it.
#include "machine/machine.h"

namespace quillor::platform {

namespace {
constexpr uint16_t kInnerStackSize = 0x1000;
}  // namespace

Context& Machine::CreateContext(const std::string& name, uint8_t privilege,
                                uint16_t stackSize) {
  auto ctx = std::make_unique<Context>();
  ctx->id = static_cast<uint16_t>(contexts_.size());
  ctx->name = name;
  ctx->privilege = static_cast<uint8_t>(privilege & 3);
  const auto ldtPhys = AllocPhys(uint32_t{kLdtEntries} * 8, true);
  if (!ldtPhys) throw std::runtime_error("no memory for a local descriptor table");
  // The kernel initializes the table it makes: every descriptor not present.
  const std::vector<uint8_t> empty(uint32_t{kLdtEntries} * 8, 0);
  PhysWrite(*ldtPhys, empty.data(), static_cast<uint32_t>(empty.size()));
  ctx->ldt.physBase = *ldtPhys;
  ctx->ldt.cache.resize(kLdtEntries);
  ctx->ldt.rights.resize(kSelectorIndices);
  ctx->ldt.marked.resize(kSelectorIndices);
  const uint16_t size = static_cast<uint16_t>(stackSize & ~1u);
  const auto stack = AllocPhys(size, true);
  if (!stack) throw std::runtime_error("no memory for a stack");
  ctx->stackPhys = *stack;
  const Selector ss = ctx->privilege == 0
                          ? AllocGdt(*stack, static_cast<uint16_t>(size - 1),
                                     SegmentType::DataReadWrite, 0)
                          : AllocLdt(*ctx, *stack, static_cast<uint16_t>(size - 1),
                                     SegmentType::DataReadWrite, ctx->privilege);
  ctx->ss = ss.raw;
  ctx->sp = size;
  if (ctx->privilege != 0) {
    const auto inner = AllocPhys(kInnerStackSize, true);
    if (!inner) throw std::runtime_error("no memory for a stack");
    ctx->innerSs =
        AllocGdt(*inner, kInnerStackSize - 1, SegmentType::DataReadWrite, 0).raw;
    ctx->innerSp = kInnerStackSize;
  }
  ctx->cs = ctx->privilege;  // the null selector at the process's privilege
  contexts_.push_back(std::move(ctx));
  return *contexts_.back();
}

Context& Machine::SwitchTo(Context& ctx) {
  Context& previous = *current_;
  previous.cs = s_.cpu.cs.selector_;
  previous.ip = s_.cpu.ip;
  previous.ss = s_.cpu.ss.selector_;
  previous.sp = s_.cpu.sp;
  previous.ds = s_.cpu.ds.selector_;
  previous.es = s_.cpu.es.selector_;
  // The registers leave the tables of the previous context: nothing there is held stale.
  for (SegmentRegister* r : {&s_.cpu.es, &s_.cpu.cs, &s_.cpu.ss, &s_.cpu.ds}) {
    if (!r->stale_) continue;
    r->stale_ = false;
    Resync(r->selector_);
  }
  current_ = &ctx;
  rights_[1] = ctx.ldt.rights.data();
  ForgetRecentRights();
  SetCs(ctx.cs);
  s_.cpu.ip = ctx.ip;
  SetSs(ctx.ss);
  s_.cpu.sp = ctx.sp;
  LoadQuiet(s_.cpu.ds, ctx.ds);
  LoadQuiet(s_.cpu.es, ctx.es);
  return previous;
}

}  // namespace quillor::platform
