#include "config/image.h"

#include "config/image_records.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "kernel/services.h"

namespace quillor::config {

using driver::ManagerData;
using driver::RoutineId;
using interface::Code;
using interface::ManagerRequest;
using interface::Status;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;

namespace {

Rec<ImageState> Image(Machine& m) { return driver::Data(m).Sub(ManagerData::image); }

// Sets the selector word of a link to `selector` unless the link is null.
void Relink(Machine& m, FarPtr link, uint16_t selector) {
  if (m.Read16(link) != 0) m.Write16(link, selector);
}

}  // namespace

FarPtr ImageAlloc(Machine& m, uint16_t size) {
  // Three accesses in a row to the allocation words, made as one held run.
  platform::Held<ImageState> image(m, Image(m), ImageState::allocNext, ImageState::allocLimit, 3,
                                   true);
  const FarPtr next = image.Get(ImageState::allocNext);
  const uint16_t room = static_cast<uint16_t>(image.Get(ImageState::allocLimit) - next.offset);
  if (room < size) return FarPtr{};
  image.Set(ImageState::allocNext, next + size);
  return next;
}

void SetImageSelector(Machine& m, uint16_t selector) {
  driver::Enter(m, RoutineId::SetImageSelector);
  uint16_t module = 0;  // the first module lies at offset 0
  do {
    const Rec<ConfigModule> mod{FarPtr{module, selector}};
    Relink(m, mod.Addr(ConfigModule::nextSelector), selector);
    Relink(m, mod.Addr(ConfigModule::prevSelector), selector);
    // The module's keywords start right behind it; an empty keyword record ends at once.
    uint16_t keyword = static_cast<uint16_t>(module + ConfigModule::kSize);
    do {
      const Rec<ConfigKeyword> kw{FarPtr{keyword, selector}};
      Relink(m, kw.Addr(ConfigKeyword::nextSelector), selector);
      Relink(m, kw.Addr(ConfigKeyword::prevSelector), selector);
      keyword = kw.Get(m, ConfigKeyword::next).offset;
    } while (keyword != 0);
    module = mod.Get(m, ConfigModule::next).offset;
  } while (module != 0);
}

uint16_t GetManagerInfo(Machine& m, Rec<ManagerRequest> req) {
  driver::Enter(m, RoutineId::GetManagerInfo);
  const Rec<ImageState> image = Image(m);
  req.Set(m, ManagerRequest::word1, 1);
  if (image.Get(m, ImageState::imageHead).IsNull()) {
    // The file gave no module: nothing to map, the same answer on every call.
    req.Set(m, ManagerRequest::pointer1, FarPtr{});
    return Code(Status::Success);
  }
  // The released arena is never mapped, and a pointer into it is never handed out.
  if (image.Get(m, ImageState::imageReleased) != 0) {
    req.Set(m, ManagerRequest::pointer1, FarPtr{});
    return Code(Status::GeneralFailure);
  }
  FarPtr exported = image.Get(m, ImageState::exportedImage);
  if (exported.IsNull()) {
    m.PushFar(req.ptr);  // kept on the stack across the mapping service
    const auto mapped = platform::devhlp_call::PhysToUVirt(
        m, driver::DevHlp(m), image.Get(m, ImageState::arenaAddress), kArenaSize);
    req.ptr = m.PopFar();
    if (!mapped) {
      // Nothing is walked; a later call may try the mapping again.
      req.Set(m, ManagerRequest::pointer1, FarPtr{});
      return Code(Status::GeneralFailure);
    }
    SetImageSelector(m, mapped->selector);
    exported = *mapped;
    image.Set(m, ImageState::exportedImage, exported);
  }
  req.Set(m, ManagerRequest::pointer1, exported);
  return Code(Status::Success);
}

uint16_t ReleaseConfigImage(Machine& m, Rec<ManagerRequest>) {
  driver::Enter(m, RoutineId::ReleaseConfigImage);
  const Rec<ImageState> image = Image(m);
  if (image.Get(m, ImageState::imageReleased) != 0) return Code(Status::Success);
  image.Set(m, ImageState::imageReleased, 1);
  return platform::devhlp_call::FreePhys(m, driver::DevHlp(m), image.Get(m, ImageState::arenaAddress))
             ? Code(Status::Success)
             : Code(Status::GeneralFailure);
}

}  // namespace quillor::config
