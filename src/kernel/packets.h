// Request packets that the platform hands to a device's strategy routine, and the device
// header that starts a character device's data segment.
#pragma once

#include <cstdint>

#include "machine/layout.h"

namespace quillor::platform {

// Commands of the request header.
namespace command {
constexpr uint8_t kInit = 0x00;
constexpr uint8_t kRead = 0x04;
constexpr uint8_t kWrite = 0x08;
constexpr uint8_t kOpen = 0x0D;
constexpr uint8_t kClose = 0x0E;
constexpr uint8_t kGenericIoctl = 0x10;
}  // namespace command

// Packet status words: bit 15 error, bit 14 device-defined error, bit 8 done, low byte code.
namespace packet_status {
constexpr uint16_t kError = 0x8000;
constexpr uint16_t kDeviceError = 0x4000;
constexpr uint16_t kDone = 0x0100;
constexpr uint16_t kUnknownCommand = 0x8103;
constexpr uint16_t kGeneralFailure = 0x810C;
}  // namespace packet_status

// The 13-byte header common to every request packet.
struct RequestHeader {
  static constexpr Field<uint8_t> length{0x00};
  static constexpr Field<uint8_t> unit{0x01};
  static constexpr Field<uint8_t> command{0x02};
  static constexpr Field<uint16_t> status{0x03};
  static constexpr Field<Bytes<4>> reserved{0x05};
  static constexpr Field<Bytes<4>> queueLink{0x09};
  static constexpr uint16_t kSize = 0x0D;
};
static_assert(Tiles(RequestHeader::kSize, RequestHeader::length, RequestHeader::unit,
                    RequestHeader::command, RequestHeader::status, RequestHeader::reserved,
                    RequestHeader::queueLink));

// Initialization (command 0). On entry devHlp holds the far address of DevHlp; on return
// the same bytes hold the code end (0x0E) and the data end (0x10).
struct InitPacket {
  static constexpr Field<Sub<RequestHeader>> header{0x00};
  static constexpr Field<uint8_t> units{0x0D};
  static constexpr Field<FarPtr> devHlp{0x0E};
  static constexpr Field<FarPtr> loadLine{0x12};
  static constexpr Field<uint8_t> drive{0x16};
  static constexpr uint16_t kSize = 0x17;
  // The return view of the bytes at 0x0E.
  static constexpr Field<uint16_t> codeEnd{0x0E};
  static constexpr Field<uint16_t> dataEnd{0x10};
};
static_assert(Tiles(InitPacket::kSize, InitPacket::header, InitPacket::units,
                    InitPacket::devHlp, InitPacket::loadLine, InitPacket::drive));
static_assert(InitPacket::codeEnd.offset == InitPacket::devHlp.offset &&
              InitPacket::dataEnd.End() == InitPacket::devHlp.End());

// Generic I/O control (command 0x10).
struct IoctlPacket {
  static constexpr Field<Sub<RequestHeader>> header{0x00};
  static constexpr Field<uint8_t> category{0x0D};
  static constexpr Field<uint8_t> function{0x0E};
  static constexpr Field<FarPtr> parameters{0x0F};
  static constexpr Field<FarPtr> data{0x13};
  static constexpr Field<uint16_t> systemFileNumber{0x17};
  static constexpr uint16_t kSize = 0x19;
};
static_assert(Tiles(IoctlPacket::kSize, IoctlPacket::header, IoctlPacket::category,
                    IoctlPacket::function, IoctlPacket::parameters, IoctlPacket::data,
                    IoctlPacket::systemFileNumber));

// Read and write (commands 4 and 8).
struct ReadWritePacket {
  static constexpr Field<Sub<RequestHeader>> header{0x00};
  static constexpr Field<uint8_t> media{0x0D};
  static constexpr Field<uint32_t> transferAddress{0x0E};  // physical address
  static constexpr Field<uint16_t> count{0x12};
  static constexpr Field<uint32_t> startSector{0x14};
  static constexpr Field<uint16_t> systemFileNumber{0x18};
  static constexpr uint16_t kSize = 0x1A;
};
static_assert(Tiles(ReadWritePacket::kSize, ReadWritePacket::header, ReadWritePacket::media,
                    ReadWritePacket::transferAddress, ReadWritePacket::count,
                    ReadWritePacket::startSector, ReadWritePacket::systemFileNumber));

constexpr uint16_t kLargestPacket = 0x20;

// A device's name in its header: exactly 8 characters, padded with blanks, no terminator.
constexpr uint16_t kDeviceNameSize = 8;

// The device header at offset 0 of a device driver's data segment.
struct DeviceHeader {
  static constexpr Field<FarPtr> next{0x00};
  static constexpr Field<uint16_t> attribute{0x04};
  static constexpr Field<uint16_t> strategy{0x06};
  static constexpr Field<uint16_t> interDriverEntry{0x08};
  static constexpr Field<Bytes<kDeviceNameSize>> name{0x0A};
  static constexpr Field<uint16_t> protCodeSelector{0x12};
  static constexpr Field<uint16_t> protDataSelector{0x14};
  static constexpr Field<uint16_t> realCodeSegment{0x16};
  static constexpr Field<uint16_t> realDataSegment{0x18};
  static constexpr uint16_t kSize = 26;
};
static_assert(Tiles(DeviceHeader::kSize, DeviceHeader::next, DeviceHeader::attribute,
                    DeviceHeader::strategy, DeviceHeader::interDriverEntry, DeviceHeader::name,
                    DeviceHeader::protCodeSelector, DeviceHeader::protDataSelector,
                    DeviceHeader::realCodeSegment, DeviceHeader::realDataSegment));

// The device header's attribute word.
namespace device_attribute {
constexpr uint16_t kCharacter = 0x8000;     // a character device
constexpr uint16_t kInterDriver = 0x4000;   // it has an inter-driver entry
constexpr uint16_t kOpenClose = 0x0800;     // it is sent open and close requests
constexpr uint16_t kLevelMask = 0x0380;     // bits 9 to 7: the function level
constexpr uint16_t kLevel1 = 0x0080;        // function level 1
constexpr uint16_t kGenericIoctl = 0x0040;  // it serves generic I/O control
}  // namespace device_attribute

}  // namespace quillor::platform
