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
  previous.cs = cpu_.cs.selector_;
  previous.ip = cpu_.ip;
  previous.ss = cpu_.ss.selector_;
  previous.sp = cpu_.sp;
  previous.ds = cpu_.ds.selector_;
  previous.es = cpu_.es.selector_;
  // The registers leave the tables of the previous context: nothing there is held stale.
  for (SegmentRegister* r : {&cpu_.es, &cpu_.cs, &cpu_.ss, &cpu_.ds}) {
    if (!r->stale_) continue;
    r->stale_ = false;
    Resync(r->selector_);
  }
  current_ = &ctx;
  rights_[1] = ctx.ldt.rights.data();
  ForgetRecentRights();
  SetCs(ctx.cs);
  cpu_.ip = ctx.ip;
  SetSs(ctx.ss);
  cpu_.sp = ctx.sp;
  LoadQuiet(cpu_.ds, ctx.ds);
  LoadQuiet(cpu_.es, ctx.es);
  return previous;
}

}  // namespace quillor::platform
