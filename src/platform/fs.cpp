// File services: DosOpen, DosRead, DosWrite, DosClose and the simulated file system.
// (Minimal: devices and the console; files follow.)
#include <cctype>

#include "platform/kernel.h"
#include "platform/record.h"

namespace quillor::platform {

std::map<uint16_t, Kernel::OpenFile>& Kernel::HandlesOf(const Context& ctx) {
  auto& table = handles_[ctx.id];
  if (table.empty()) {
    for (uint16_t h = 0; h < 3; ++h) table[h] = OpenFile{OpenFile::Kind::Console, {}, {}, 2, 0};
  }
  return table;
}

std::string Kernel::ReadString(FarPtr p, uint16_t max) {
  std::string out;
  for (uint16_t i = 0; i < max; ++i) {
    const uint8_t b = m_.Read8(p + i);
    if (b == 0) break;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

void Kernel::Console(std::string_view bytes) {
  recorder_.Add(Event{Event::Kind::Console, Service::kCount, m_.CurrentContext().id, 0, {},
                      std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

void Kernel::MapDrive(char letter, const std::filesystem::path& hostDir) {
  drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = hostDir;
}

Kernel::Resolved Kernel::ResolvePath(std::string_view) const {
  return Resolved{std::nullopt, error::kPathNotFound};
}

uint16_t Kernel::OpenName(std::string_view name, uint16_t, uint16_t mode, uint16_t* handle,
                          uint16_t* action) {
  const DeviceInfo* dev = FindDevice(name);
  if (!dev) return error::kFileNotFound;
  auto& table = HandlesOf(m_.CurrentContext());
  uint16_t h = 0;
  while (table.count(h)) ++h;
  table[h] = OpenFile{OpenFile::Kind::Device, dev->name, {}, mode, 0};
  *handle = h;
  *action = 1;
  return 0;
}

void Kernel::ServeDosOpen(Machine& m) {
  // Frame (last pushed first): reserved(4), mode, flags, attribute, size(4), action, handle,
  // name.
  const uint16_t mode = m.Arg16(4);
  const uint16_t flags = m.Arg16(6);
  const FarPtr actionOut = m.ArgFar(14);
  const FarPtr handleOut = m.ArgFar(18);
  const FarPtr namePtr = m.ArgFar(22);
  uint16_t injected = 0;
  uint16_t result = 0;
  const std::string name = ReadString(namePtr, 260);
  uint16_t handle = 0, action = 0;
  if (Injected(Service::DosOpen, &injected)) {
    result = injected ? injected : error::kOpenFailed;
  } else {
    result = OpenName(name, flags, mode, &handle, &action);
  }
  if (result == 0) {
    m.Write16(handleOut, handle);
    m.Write16(actionOut, action);
  }
  RecordCall(Service::DosOpen, result, name);
  m.Return(result, 26);
}

void Kernel::ServeDosRead(Machine& m) {
  Injected(Service::DosRead);
  RecordCall(Service::DosRead, error::kAccessDenied, "");
  m.Return(error::kAccessDenied, 12);
}

void Kernel::ServeDosWrite(Machine& m) {
  const FarPtr countOut = m.ArgFar(0);
  const uint16_t length = m.Arg16(4);
  const FarPtr buffer = m.ArgFar(6);
  const uint16_t handle = m.Arg16(10);
  uint16_t result = 0;
  auto& table = HandlesOf(m.CurrentContext());
  auto it = table.find(handle);
  if (Injected(Service::DosWrite)) {
    result = error::kWriteFault;
  } else if (it == table.end()) {
    result = error::kInvalidHandle;
  } else if (it->second.kind == OpenFile::Kind::Console) {
    std::string text(length, '\0');
    m.ReadBlock(buffer, text.data(), length);
    Console(text);
    m.Write16(countOut, length);
  } else {
    result = error::kAccessDenied;
  }
  RecordCall(Service::DosWrite, result, "handle " + std::to_string(handle));
  m.Return(result, 12);
}

void Kernel::ServeDosClose(Machine& m) {
  const uint16_t handle = m.Arg16(0);
  uint16_t result = 0;
  auto& table = HandlesOf(m.CurrentContext());
  if (Injected(Service::DosClose)) {
    result = error::kInvalidHandle;
  } else if (!table.erase(handle)) {
    result = error::kInvalidHandle;
  }
  RecordCall(Service::DosClose, result, "handle " + std::to_string(handle));
  m.Return(result, 2);
}

}  // namespace quillor::platform
