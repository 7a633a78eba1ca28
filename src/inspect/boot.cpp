#include "inspect/boot.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <variant>

#include "config/image_records.h"
#include "config/parser_state.h"
#include "driver/data_segment.h"
#include "inspect/disassembly.h"
#include "machine/record.h"
#include "shell/driver_file.h"

namespace quillor::inspect {

namespace fs = std::filesystem;
using config::ConfigKeyword;
using config::ImageState;
using config::ParserState;
using driver::ManagerData;
using platform::CallArg;
using platform::Event;
using platform::FarPtr;
using platform::Machine;
using platform::Rec;

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes from 0x80 up become where char is signed.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result points into the event's own argument list, so it is good only while the event lives.
// The first argument of that name wins; null means there is none.
const CallArg* ArgNamed(const Event& e, std::string_view name) {
  for (const CallArg& a : e.args)
    if (a.name == name) return &a;
  return nullptr;
}

// A message as its DosGetMessage record holds it.
ShownMessage MessageOf(const Event& e) {
  // A field is filled only when its argument is present and holds the expected type; otherwise it
  // keeps its default. Without the type test std::get would throw.
  ShownMessage out;
  if (const CallArg* a = ArgNamed(e, "number"); a && std::holds_alternative<int64_t>(a->value))
    out.number = static_cast<uint16_t>(std::get<int64_t>(a->value));
  if (const CallArg* a = ArgNamed(e, "insertions");
      a && std::holds_alternative<std::vector<std::string>>(a->value))
    out.insertions = std::get<std::vector<std::string>>(a->value);
  if (const CallArg* a = ArgNamed(e, "text"); a && std::holds_alternative<std::string>(a->value))
    out.text = std::get<std::string>(a->value);
  return out;
}

// The image, the loader's and the parser's state, read while the driver's segments are
// still whole: the data through the driver's own selector, the arena physically (it is
// never freed by a failed initialization).
void LookAtInitialization(Machine& m, const platform::LoadedDriver& d, BootReport& out) {
  // ManagerData's offsets count from the start of the data segment, hence offset 0 with the
  // driver's data selector.
  const Rec<ManagerData> data{FarPtr{0, d.ds.raw}};
  const Rec<ImageState> image = data.Sub(ManagerData::image);
  const uint32_t arena = image.Get(m, ImageState::arenaAddress);
  const FarPtr next = image.Get(m, ImageState::allocNext);
  // Read ahead of the early return, so the count is reported even when no parse began.
  out.loader.byteCount = data.Sub(ManagerData::loader).Get(m, config::LoaderState::byteCount);
  // The loader starts allocNext at the build mapping just before the parse.
  if (arena == 0 || next.IsNull() || !m.IsAllocated(arena)) return;
  // From here on the parser's fields are reported. After the early return above they keep their
  // defaults and out.image stays empty.
  out.loader.parsed = true;
  out.loader.parseError = data.Sub(ManagerData::parser).Get(m, ParserState::parseError);
  out.loader.stop = ParseStopPosition(m, data);
  out.loader.consumed = ParseConsumed(m, data);

  ImageSnapshot snapshot;
  // The image fills offsets 0 up to allocNext, so that offset is also its length: 0x0120 gives
  // 0x120 bytes. The cap keeps the read within kImageLimit.
  const uint16_t size = std::min<uint16_t>(next.offset, config::kImageLimit);
  snapshot.bytes.resize(size);
  if (size != 0) m.PhysRead(arena, snapshot.bytes.data(), size);
  snapshot.hasModule = !image.Get(m, ImageState::imageHead).IsNull();
  snapshot.view = ReadImage(snapshot.bytes, snapshot.hasModule);
  out.image = std::move(snapshot);

  const FarPtr last = data.Sub(ManagerData::parser).Get(m, ParserState::lastKeyword);
  // The whole record has to lie within the image limit before its name is read. The sum is
  // computed wider than 16 bits, so an offset near 0xFFFF cannot wrap round and pass.
  if (!last.IsNull() && last.offset + ConfigKeyword::kSize <= config::kImageLimit) {
    std::string name(config::kConfigNameSize, '\0');
    m.PhysRead(arena + last.offset + ConfigKeyword::name.offset, name.data(),
               config::kConfigNameSize);
    // The name ends at its first NUL. One that fills the field has none; find then gives npos and
    // substr keeps the whole field.
    out.loader.lastKeyword = name.substr(0, name.find('\0'));
  }
}

}  // namespace

StartedMachine::StartedMachine(const BootSetup& setup) : setup_(setup) {
  if (setup.loadLine.size() > kMaxLoadLine)
    throw std::invalid_argument("the load line has " + std::to_string(setup.loadLine.size()) +
                                " characters; a segment holds at most " +
                                std::to_string(kMaxLoadLine));
  m_ = std::make_unique<Machine>(setup.fillSeed);
  k_ = std::make_unique<platform::Kernel>(*m_);
  Machine& m = *m_;
  platform::Kernel& k = *k_;
  for (const Drive& d : setup.drives) k.MapDrive(d.letter, d.dir);
  k.SetMessagePath(setup.messagePath);
  if (setup.loggingDevice) device_.emplace(k);
  for (const auto& [service, n] : setup.failures) k.FailAt(service, n);

  BootReport& out = report_;
  try {
    const platform::ScopedContext in(m, k.SysInitContext());
    out.driver = k.LoadDriver(shell::ManagerImage(), setup.loadLine,
                              [&](const platform::LoadedDriver& d) { LookAtInitialization(m, d, out); });
  } catch (const platform::ProtectionFault& f) {
    out.trap = FaultText(f);
  } catch (const platform::UnbalancedCall& f) {
    out.trap = f.what();
  }

  const platform::Recorder& r = k.recorder();
  out.console = r.Console();
  for (const Event& e : r.Events()) {
    switch (e.kind) {
      case Event::Kind::ServiceCall:
        out.serviceCalls.push_back(e);
        if (e.service == platform::Service::DosGetMessage && ArgNamed(e, "text"))
          out.messages.push_back(MessageOf(e));
        break;
      case Event::Kind::FileWrite: {
        const fs::path host(e.detail);
        std::string bytes(e.data.begin(), e.data.end());
        if (e.result == 0 && !out.fileWrites.empty() && out.fileWrites.back().host == host &&
            out.fileWrites.back().failed == 0) {
          out.fileWrites.back().bytes += bytes;
        } else {
          out.fileWrites.push_back(FileWritten{PlatformName(setup.drives, host).value_or(host.string()),
                                               host, std::move(bytes), e.result});
        }
        break;
      }
      default:
        break;
    }
  }
  if (device_) out.logRequests = device_->Requests();
}

// The logging device goes before the kernel it is installed in.
StartedMachine::~StartedMachine() {
  device_.reset();
  // The kernel refers to the machine, so it goes before it.
  k_.reset();
  m_.reset();
}

BootReport Boot(const BootSetup& setup) {
  // The report is copied out before the machine is destroyed at the end of this function.
  const StartedMachine started(setup);
  return started.report();
}

std::optional<std::string> DeviceLine(std::string_view configSys, std::string_view driverFile) {
  // For the driver file "quillor.sys", the line "device = C:\QUILLOR.SYS /V" yields
  // "C:\QUILLOR.SYS /V": the comparison ignores case and directory, and the result keeps the
  // line's own spelling.
  const std::string wanted = Upper(driverFile);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!configSys.empty()) {
    const std::size_t nl = configSys.find('\n');
    std::string_view line = configSys.substr(0, nl);
    // A last line without a line end takes all that remains, which ends the loop.
    configSys.remove_prefix(nl == std::string_view::npos ? configSys.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    // A line shorter than six characters gives a shorter substring and simply does not match.
    // "DEVICEHIGH=" passes here but is skipped below, where "H" stands in place of "=".
    if (Upper(line.substr(at, 6)) != "DEVICE") continue;
    at += 6;
    while (at < line.size() && blank(line[at])) ++at;
    if (at >= line.size() || line[at] != '=') continue;
    ++at;
    while (at < line.size() && blank(line[at])) ++at;
    const std::string_view value = line.substr(at);
    const std::string_view path = value.substr(0, value.find_first_of(" \t"));
    // The colon counts as a separator too, so "C:QUILLOR.SYS" is compared as "QUILLOR.SYS".
    const std::size_t cut = path.find_last_of("\\/:");
    const std::string_view file = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (Upper(file) == wanted) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> ReadDriveFile(const fs::path& dir, std::string_view name,
                                         std::size_t limit) {
  // A file system made for this one read, with `dir` as drive C. C is also made the current drive,
  // so that a name without a drive letter resolves there.
  platform::FileSystem files;
  files.MapDrive('C', dir);
  files.SetCurrentDrive('C');
  platform::FileSystem::Contents read = files.ReadFile(name, limit);
  // The error is tested first: an unreachable file gives nullopt, while one that was read but is
  // too large throws.
  if (read.error != 0) return std::nullopt;
  if (read.bytes.size() > limit)
    throw std::length_error(std::string(name) + " of " + dir.string() + " holds more than " +
                            std::to_string(limit) + " bytes");
  return std::move(read.bytes);
}

std::optional<std::string> ReadConfigSys(const fs::path& root) {
  return ReadDriveFile(root, "CONFIG.SYS", kMaxConfigSys);
}

std::optional<std::string> PlatformName(const std::vector<Drive>& drives, const fs::path& host) {
  std::error_code ec;
  // The comparison is purely lexical: the file need not exist, and links are not resolved.
  const fs::path file = fs::absolute(host, ec).lexically_normal();
  // The first drive that contains the file wins. With drive "c" at /srv/root, the host file
  // /srv/root/dir/a.log becomes "C:\dir\a.log"; only the drive letter is put in upper case.
  for (const Drive& d : drives) {
    fs::path root = fs::absolute(d.dir, ec).lexically_normal();
    // A trailing separator leaves an empty last element; dropping it makes "/srv/root/" and
    // "/srv/root" the same base.
    if (root.has_parent_path() && !root.has_filename()) root = root.parent_path();
    const fs::path rel = file.lexically_relative(root);
    // An empty result means the paths have no common base, and a leading ".." means the file lies
    // outside this drive.
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string name = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(d.letter)))) + ":";
    for (const fs::path& part : rel) {
      // The relative path is "." when the host path is the drive's root itself; the name is then
      // just the drive, as in "C:".
      if (part == ".") continue;
      name += '\\';
      name += part.string();
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace quillor::inspect
