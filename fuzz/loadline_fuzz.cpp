// The load line through the initialization: the manager loaded with an arbitrary load line
// (the input; the platform adds the terminator) from a drive that holds \TARVIK\PROTOCOL.INI
// and \NETCFG\PROTOCOL.INI. What the initialization makes of the line is held against this
// reading of the load line's rules:
// - the first word (up to a blank, NUL or LF) is the driver's file name and is skipped, then
//   blanks; a NUL or LF there means no option;
// - otherwise "/I:" or "/i:" must follow (else message 10 and no start);
// - ConfigPath takes everything after the colon up to a NUL, or an LF (kept), or 260
//   characters, and a terminator;
// - the file opened is the default "\TARVIK\PROTOCOL.INI" for an empty ConfigPath, else its
//   directory (up to the first CR, LF or NUL) with a backslash unless it ends with one, and
//   "PROTOCOL.INI"; a name longer than 259 characters is not opened (message 3).
// A start that opened a file has read that file's bytes and is installed exactly when the
// file parses. Nothing may fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "start_rig.h"
#include "support/ini_model.h"

namespace {

using namespace quillor;
using fuzzing::Finding;

constexpr std::string_view kDefaultText = "[KESTREL]\r\nDRIVERNAME = KESTREL$\r\n";
constexpr std::string_view kOtherText = "[MARLIN]\r\nIOBASE = 0x340\r\n[WREN]\r\n";

struct Expected {
  bool optionOk = true;
  std::string configPath;           // up to and including its terminator
  std::optional<std::string> name;  // the file name opened, none when it does not fit
};

Expected Read(std::string_view line) {
  // The driver sees the line up to the platform's terminator.
  const auto at = [&](std::size_t i) -> char { return i < line.size() ? line[i] : '\0'; };
  const auto ends = [](char c) { return c == '\0' || c == '\n'; };
  Expected e;
  std::size_t i = 0;
  while (at(i) != ' ' && !ends(at(i))) ++i;
  while (at(i) == ' ') ++i;
  if (!ends(at(i))) {
    if (at(i) != '/' || (at(i + 1) != 'I' && at(i + 1) != 'i') || at(i + 2) != ':') {
      e.optionOk = false;
      return e;
    }
    for (i += 3; e.configPath.size() < 260; ++i) {
      const char c = at(i);
      if (c == '\0') break;
      e.configPath += c;
      if (c == '\n') break;
    }
  }
  e.configPath += '\0';
  if (e.configPath.size() == 1) {
    e.name = "\\TARVIK\\PROTOCOL.INI";
    return e;
  }
  std::string dir = e.configPath.substr(0, e.configPath.find_first_of(std::string("\r\n\0", 3)));
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  if (dir.size() + 12 <= 259) e.name = dir + "PROTOCOL.INI";
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  static const fuzzing::BootDrive drive;
  static const bool written = [] {
    drive.Write("TARVIK/PROTOCOL.INI", kDefaultText);
    drive.Write("NETCFG/PROTOCOL.INI", kOtherText);
    return true;
  }();
  (void)written;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  fuzzing::Start s(drive, line);
  const Expected e = Read(line);
  const std::vector<uint16_t> messages = s.Messages();
  const std::vector<std::string> opened = s.Opened();
  // Every message shown opens the logging device and the log file; only the loader opens
  // anything else.
  std::vector<std::string> files;
  for (const std::string& name : opened)
    if (name != "morvane.log" && name != "dessik$$") files.push_back(name);

  if (!s.seen.answered) Finding("the initialization never answered");
  if (!e.optionOk) {
    if (s.driver.installed || messages.back() != 10 || !files.empty())
      Finding("a bad option did not end the start with message 10");
    return 0;
  }
  const std::string path(s.seen.configPath.begin(),
                         s.seen.configPath.begin() + static_cast<std::ptrdiff_t>(e.configPath.size()));
  if (path != e.configPath) Finding("ConfigPath is not what the load line gives");
  if (!e.name) {
    if (s.driver.installed || !files.empty() || messages.back() != 3)
      Finding("a name too long for the work buffer was not refused with message 3");
    return 0;
  }
  if (files != std::vector<std::string>{*e.name}) {
    for (const std::string& f : files) std::fprintf(stderr, "opened %s\n", f.c_str());
    Finding("the loader opened another name " + *e.name);
  }
  const auto host = s.k.ResolvePath(*e.name).host;
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec)) {
    if (s.driver.installed || messages.back() != 3) Finding("a missing file did not give message 3");
    return 0;
  }
  const std::string text = drive.Read(std::filesystem::relative(*host, std::filesystem::canonical(drive.root())));
  if (s.seen.byteCount != text.size()) Finding("the loader read another number of bytes");
  const bool parses = testing::ModelParse(text, s.seen.buildSelector).error == 0;
  if (s.driver.installed != parses) Finding("the start's outcome is not the file's");
  return 0;
}
