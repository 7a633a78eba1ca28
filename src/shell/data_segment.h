// The manager's data segment, declared in one place: the resident part first, then the
// part that only initialization uses and gives back. The data end handed to the platform
// is the offset of the first initialization-only field.
#pragma once

#include <cstdint>
#include <vector>

#include "config/image_records.h"
#include "config/parser_state.h"
#include "platform/layout.h"
#include "platform/packets.h"
#include "platform/record.h"
#include "registry/registry_state.h"
#include "startup/startup_state.h"
#include "vector/vector_records.h"

namespace quillor::shell {

using platform::Bytes;
using platform::Field;
using platform::Sub;

constexpr uint16_t kVectorNameSize = 7;    // "VECTOR" and its NUL
constexpr uint16_t kDefaultPathSize = 21;  // "\TARVIK\PROTOCOL.INI" and its NUL
constexpr uint16_t kIniNameSize = 13;      // "PROTOCOL.INI" and its NUL

struct ManagerData {
  // ---- resident ----------------------------------------------------------------------
  static constexpr Field<Sub<platform::DeviceHeader>> header{0};
  static constexpr Field<Sub<startup::ShellState>> shell{header.End()};
  static constexpr Field<Sub<registry::ModuleRegistry>> registry{shell.End()};
  static constexpr Field<Sub<registry::EngineState>> engine{registry.End()};
  static constexpr Field<Sub<vector::VectorState>> vectors{engine.End()};
  static constexpr Field<Sub<config::ImageState>> image{vectors.End()};
  static constexpr Field<Sub<startup::MessageState>> messages{image.End()};
  // ---- initialization only -----------------------------------------------------------
  static constexpr Field<Sub<vector::StubOffsetTable>> stubTable{messages.End()};
  static constexpr Field<Sub<startup::InitState>> init{stubTable.End()};
  static constexpr Field<Sub<config::ParserState>> parser{init.End()};
  static constexpr Field<Sub<config::LoaderState>> loader{parser.End()};
  static constexpr Field<Bytes<kVectorNameSize>> vectorName{loader.End()};
  static constexpr Field<Bytes<kDefaultPathSize>> defaultPath{vectorName.End()};
  static constexpr Field<Bytes<kIniNameSize>> iniName{defaultPath.End()};
  static constexpr uint16_t kSize = iniName.End();
};
static_assert(platform::Tiles(ManagerData::kSize, ManagerData::header, ManagerData::shell,
                              ManagerData::registry, ManagerData::engine, ManagerData::vectors,
                              ManagerData::image, ManagerData::messages, ManagerData::stubTable,
                              ManagerData::init, ManagerData::parser, ManagerData::loader,
                              ManagerData::vectorName, ManagerData::defaultPath,
                              ManagerData::iniName));

// The first initialization-only byte: everything from here on is given back.
constexpr uint16_t kDataEnd = ManagerData::stubTable.offset;

// The initial bytes of the data segment as the driver file holds them.
[[nodiscard]] std::vector<uint8_t> BuildDataImage();

// The manager's data segment as the running code addresses it (DS).
[[nodiscard]] inline platform::Rec<ManagerData> Data(platform::Machine& m) {
  return platform::Rec<ManagerData>{platform::FarPtr{0, m.cpu().ds}};
}

}  // namespace quillor::shell
