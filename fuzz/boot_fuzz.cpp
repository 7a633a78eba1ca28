// The text of PROTOCOL.INI through the whole start: the manager loaded by the platform from
// the load line "QUILLOR.SYS", its initialization reading \TARVIK\PROTOCOL.INI through the
// file services into the arena, the parse, the messages, and then the export of the image to
// a driver and its release. The start must end as a second reading of the text
// (support/ini_model.h) says: installed exactly when the text gives no error, the parse's
// error, bytes read and image as the model has them, the error's message shown last, the
// exported image byte for byte the model's through the exported selector, and morvane.log
// keeping what it held. Nothing may fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/image_records.h"
#include "interface/request.h"
#include "modules/manager_client.h"
#include "start_rig.h"
#include "support/ini_model.h"

namespace {

using namespace quillor;
using fuzzing::Finding;

constexpr std::string_view kLogBefore = "a line the log held before the start\r\n";

void Export(fuzzing::Start& s, std::string_view text, const testing::IniOutcome& model) {
  modules::ManagerClient client(s.k, s.k.SysInitContext(), false);
  if (client.Open() != 0) Finding("the installed manager cannot be opened");
  const modules::RequestResult info = client.Send(interface::opcode::kGetManagerInfo);
  if (info.status != 0) Finding("GetManagerInfo failed after a good start");
  if (model.image.empty()) {
    if (!info.pointer1.IsNull()) Finding("an image without modules was exported");
  } else {
    if (info.pointer1.IsNull() || info.pointer1.offset != 0) Finding("the image was not exported");
    // The exported bytes, read as the caller reads them, through the selector handed out.
    std::vector<uint8_t> bytes(model.image.size());
    const platform::ScopedContext in(s.m, s.k.SysInitContext());
    s.m.ReadBlock(info.pointer1, bytes.data(), static_cast<uint16_t>(bytes.size()));
    if (bytes != testing::ModelParse(text, info.pointer1.selector).image)
      Finding("the exported image differs from the model's");
  }
  if (client.Send(interface::opcode::kReleaseConfigImage).status != 0) Finding("release failed");
  const modules::RequestResult after = client.Send(interface::opcode::kGetManagerInfo);
  if (!after.pointer1.IsNull()) Finding("a released image was handed out");
  if (!model.image.empty() && after.status != 0xFF) Finding("GetManagerInfo after release");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::BootDrive drive;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  drive.Write("TARVIK/PROTOCOL.INI", text);
  drive.Write("morvane.log", kLogBefore);

  fuzzing::Start s(drive, "QUILLOR.SYS");
  const std::vector<uint16_t> messages = s.Messages();
  if (drive.Read("morvane.log").substr(0, kLogBefore.size()) != kLogBefore)
    Finding("morvane.log lost what it held");

  if (size > config::kImageLimit) {
    if (s.driver.installed || s.seen.parsed) Finding("a text beyond the text half was parsed");
    if (messages.empty() || messages.back() != 5) Finding("no message 5 for a text too large");
    return 0;
  }
  if (!s.seen.parsed) Finding("the text was not parsed");
  if (s.seen.byteCount != size) Finding("the loader read another number of bytes");
  const testing::IniOutcome model = testing::ModelParse(text, s.seen.buildSelector);
  if (s.seen.parseError != model.error) Finding("the start's parse error is not the model's");
  if (s.seen.consumed != model.consumed) Finding("the start's parse read another number of bytes");
  if (s.seen.image.size() != model.image.size()) Finding("the image size is not the model's");
  if (model.error != 0) {
    if (s.driver.installed) Finding("installed after a parse error");
    if (messages.empty() || messages.back() != model.error) Finding("the error's message is missing");
    return 0;
  }
  if (s.seen.image != model.image) Finding("the image is not the model's");
  if (!s.driver.installed) Finding("a good text did not install the manager");
  if (messages != std::vector<uint16_t>{49, 1, 49}) Finding("messages beyond the banner");
  Export(s, text, model);
  return 0;
}
