// The manager's data segment, declared in one place: the resident part first, then the
// part that only initialization uses and gives back. The data end handed to the platform
// is the offset of the first initialization-only field.
#pragma once

#include <cstdint>
#include <vector>

#include "config/image_records.h"
#include "config/parser_state.h"
#include "kernel/packets.h"
#include "machine/layout.h"
#include "machine/record.h"
#include "registry/registry_state.h"
#include "report/message_state.h"
#include "vector/vector_records.h"

namespace quillor::driver {

using platform::Bytes;
using platform::Field;
using platform::Sub;

// Texts that only initialization uses: the name every vector record is given, and the
// default and the appended name of the configuration file.
inline constexpr char kVectorName[] = "VECTOR";
inline constexpr char kDefaultConfigPath[] = "\\TARVIK\\PROTOCOL.INI";
inline constexpr char kConfigFileName[] = "PROTOCOL.INI";

// Resident: what initialization keeps of the kernel's packet, the DevHlp entry; every DevHlp
// service the driver calls goes through it.
struct KernelLinkage {
  static constexpr Field<platform::FarPtr> devHlp{0x00};
  static constexpr uint16_t kSize = 4;
};
static_assert(platform::Tiles(KernelLinkage::kSize, KernelLinkage::devHlp));

struct ManagerData {
  // ---- resident ----------------------------------------------------------------------
  static constexpr Field<Sub<platform::DeviceHeader>> header{0};
  static constexpr Field<Sub<KernelLinkage>> linkage{header.End()};
  static constexpr Field<Sub<registry::ModuleRegistry>> registry{linkage.End()};
  static constexpr Field<Sub<registry::EngineState>> engine{registry.End()};
  static constexpr Field<Sub<vector::VectorState>> vectors{engine.End()};
  static constexpr Field<Sub<config::ImageState>> image{vectors.End()};
  static constexpr Field<Sub<report::MessageState>> messages{image.End()};
  // ---- initialization only -----------------------------------------------------------
  static constexpr Field<Sub<vector::StubOffsetTable>> stubTable{messages.End()};
  static constexpr Field<Sub<config::InitState>> init{stubTable.End()};
  static constexpr Field<Sub<config::ParserState>> parser{init.End()};
  static constexpr Field<Sub<config::LoaderState>> loader{parser.End()};
  static constexpr Field<Bytes<sizeof kVectorName>> vectorName{loader.End()};
  static constexpr Field<Bytes<sizeof kDefaultConfigPath>> defaultPath{vectorName.End()};
  static constexpr Field<Bytes<sizeof kConfigFileName>> iniName{defaultPath.End()};
  static constexpr uint16_t kSize = iniName.End();
};
static_assert(platform::Tiles(ManagerData::kSize, ManagerData::header, ManagerData::linkage,
                              ManagerData::registry, ManagerData::engine, ManagerData::vectors,
                              ManagerData::image, ManagerData::messages, ManagerData::stubTable,
                              ManagerData::init, ManagerData::parser, ManagerData::loader,
                              ManagerData::vectorName, ManagerData::defaultPath,
                              ManagerData::iniName));

// The first initialization-only byte: everything from here on is given back.
constexpr uint16_t kDataEnd = ManagerData::stubTable.offset;

// The device header's attribute word: a character device of function level 1 that serves
// generic I/O control, without an inter-driver entry.
constexpr uint16_t kDeviceAttribute = platform::device_attribute::kCharacter |
                                      platform::device_attribute::kLevel1 |
                                      platform::device_attribute::kGenericIoctl;
static_assert(kDeviceAttribute == 0x80C0);

// The initial bytes of the data segment as the driver file holds them.
[[nodiscard]] std::vector<uint8_t> BuildDataImage();

// The manager's data segment as the running code addresses it (DS).
[[nodiscard]] inline platform::Rec<ManagerData> Data(platform::Machine& m) {
  return platform::Rec<ManagerData>{platform::FarPtr{0, m.cpu().ds}};
}

// The DevHlp entry that initialization keeps from its packet, through which every DevHlp
// service is called.
[[nodiscard]] inline platform::FarPtr DevHlp(platform::Machine& m) {
  return Data(m).Sub(ManagerData::linkage).Get(m, KernelLinkage::devHlp);
}
inline void KeepDevHlp(platform::Machine& m, platform::FarPtr entry) {
  Data(m).Sub(ManagerData::linkage).Set(m, KernelLinkage::devHlp, entry);
}

// The manager's own data selector, as the platform filled it into the device header.
[[nodiscard]] inline uint16_t OwnDataSelector(platform::Machine& m) {
  return Data(m).Sub(ManagerData::header).Get(m, platform::DeviceHeader::protDataSelector);
}
// The manager's own code selector, from the same header.
[[nodiscard]] inline uint16_t OwnCodeSelector(platform::Machine& m) {
  return Data(m).Sub(ManagerData::header).Get(m, platform::DeviceHeader::protCodeSelector);
}

}  // namespace quillor::driver
