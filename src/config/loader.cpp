#include "config/loader.h"

#include "config/image_records.h"
#include "config/parser.h"
#include "config/parser_state.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "machine/record.h"
#include "report/messages.h"

namespace quillor::config {

using driver::ManagerData;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;
namespace devhlp_call = platform::devhlp_call;
namespace dos = platform::dos;

namespace {

constexpr uint8_t kBackslash = '\\';
constexpr uint16_t kLongestName = kFileNameSize - 1;
constexpr uint16_t kIniNameLength = sizeof driver::kConfigFileName - 1;

// The length of the directory in ConfigPath: its characters up to the first CR, LF or NUL.
uint16_t DirectoryLength(Machine& m, FarPtr configPath) {
  uint16_t length = 0;
  while (length < config::kConfigPathSize) {
    const uint8_t c = m.Read8(configPath + length);
    if (c == 0 || c == '\r' || c == '\n') break;
    ++length;
  }
  return length;
}

// The name of the file, composed in the work buffer, or the default name. Null when the
// composed name would not fit the work buffer; nothing is written then.
FarPtr ComposeName(Machine& m, Rec<ManagerData> data, Rec<LoaderState> s, FarPtr configPath) {
  if (m.Read8(configPath) == 0) return data.Addr(ManagerData::defaultPath);
  const uint16_t length = DirectoryLength(m, configPath);
  const bool backslash = length == 0 || m.Read8(configPath + (length - 1u)) != kBackslash;
  if (length + (backslash ? 1u : 0u) + kIniNameLength > kLongestName) return FarPtr{};
  const FarPtr name = s.Addr(LoaderState::fileName);
  m.CopyBlock(name, configPath, length);
  uint16_t at = length;
  if (backslash) m.Write8(name + at++, kBackslash);
  // "PROTOCOL.INI" and its terminator.
  m.CopyBlock(name + at, data.Addr(ManagerData::iniName), sizeof driver::kConfigFileName);
  return name;
}

// Copies the file into the text half, one chunk at a time, each through a mapping
// of its own bytes. Returns the error (0 at the end of the file).
uint16_t ReadFile(Machine& m, const platform::DosImports& imports, FarPtr devHlp,
                  Rec<LoaderState> s, uint16_t handle) {
  const FarPtr chunk = s.Addr(LoaderState::chunk);
  while (true) {
    if (dos::Read(m, imports, handle, chunk, kChunkSize, s.Addr(LoaderState::readCount)) != 0)
      return load_result::kReadFailure;
    const uint16_t n = s.Get(m, LoaderState::readCount);
    if (n == 0) return 0;
    const uint32_t destination = s.Get(m, LoaderState::destination);
    if (s.Get(m, LoaderState::end) - destination < n) return load_result::kTooLarge;
    const auto mapped = devhlp_call::PhysToVirt(m, devHlp, destination, n);
    if (!mapped) return load_result::kReadFailure;
    m.CopyBlock(*mapped, chunk, n);
    s.Set(m, LoaderState::byteCount, static_cast<uint16_t>(s.Get(m, LoaderState::byteCount) + n));
    s.Set(m, LoaderState::destination, destination + n);
  }
}

// The message of the error, with the name of the keyword read last as its one
// insertion, or an empty text when the parse read none (or never began). The name is
// copied beside the insertion table, so that it stays readable however the message is
// shown.
void ShowError(Machine& m, Rec<ManagerData> data, Rec<LoaderState> s, uint16_t error,
               bool parsed) {
  const FarPtr text = s.Addr(LoaderState::insertionText);
  const FarPtr keyword = data.Sub(ManagerData::parser).Get(m, ParserState::lastKeyword);
  if (parsed && !keyword.IsNull()) {
    m.CopyBlock(text, keyword + ConfigKeyword::name.offset, kConfigNameSize);
    m.Write8(text + kConfigNameSize, 0);
  } else {
    m.Write8(text, 0);
  }
  s.Set(m, LoaderState::insertion, text);
  report::ShowMessage(m, error, s.Addr(LoaderState::insertion), 1);
}

}  // namespace

uint16_t LoadConfigFile(Machine& m, FarPtr configPath) {
  driver::Enter(m, driver::RoutineId::LoadConfigFile);
  const platform::DosImports imports = driver::ImportsOf(m);
  const FarPtr devHlp = driver::DevHlp(m);
  const Rec<ManagerData> data = driver::Data(m);
  const Rec<LoaderState> s = data.Sub(ManagerData::loader);
  const Rec<ImageState> image = data.Sub(ManagerData::image);

  // The name and the open; a name that does not fit fails as the open would.
  const FarPtr name = ComposeName(m, data, s, configPath);
  if (name.IsNull() ||
      dos::Open(m, imports, name, s.Addr(LoaderState::handle), s.Addr(LoaderState::action), 0, 0,
                kConfigOpenFlags, kConfigOpenMode) != 0) {
    image.Set(m, ImageState::imageHead, FarPtr{});
    report::ShowMessage(m, report::message::kOpenFailure, FarPtr{}, 0);
    return load_result::kOpenFailure;
  }
  const uint16_t handle = s.Get(m, LoaderState::handle);

  // The text goes to the arena's upper half.
  const uint32_t arena = image.Get(m, ImageState::arenaAddress);
  s.Set(m, LoaderState::destination, arena + kImageLimit);
  s.Set(m, LoaderState::end, arena + kArenaSize);
  s.Set(m, LoaderState::byteCount, 0);

  // The text, then one mapping of the whole arena for the parse.
  uint16_t error = ReadFile(m, imports, devHlp, s, handle);
  bool parsed = false;
  if (error == 0) {
    const auto build = devhlp_call::PhysToVirt(m, devHlp, arena, kArenaSize);
    if (!build) {
      error = load_result::kReadFailure;
    } else {
      image.Set(m, ImageState::allocNext, *build);
      error = ParseConfigText(m, s.Get(m, LoaderState::byteCount));
      parsed = true;
    }
  }
  s.Set(m, LoaderState::error, error);

  // The message while the text and the image are still mapped, then the end of every
  // mapping and the close.
  if (error != 0) ShowError(m, data, s, error, parsed);
  (void)devhlp_call::UnPhysToVirt(m, devHlp);
  if (dos::Close(m, imports, handle) != 0) return load_result::kCloseFailure;
  return error;
}

}  // namespace quillor::config
