// The message-logging device "dessik$$": a character device of the platform itself that
// components send their numbered messages to, by generic I/O control category 0x90
// function 1. A machine may have it or lack it; while it is installed it keeps every request
// it gets, and it can be told to refuse them.
//
// The request's parameter block is the LogRequest of kernel/logging_request.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/logging_request.h"
#include "machine/layout.h"

namespace quillor::platform {

using LoggingRequestBlock = LogRequest;

// One request as the device got it. The strings are read through the block's far pointers
// with checked access, as the calling process may read them; a pointer that process cannot
// read (or a string with no terminator within kMaxString bytes) leaves its string unset and
// the request unreadable.
struct LoggedRequest {
  uint16_t context = 0;  // the calling process
  FarPtr parameters{};   // the parameter block
  FarPtr data{};         // the data area
  FarPtr insertionTable{};
  uint16_t insertionCount = 0;
  uint16_t messageNumber = 0;
  uint16_t reserved10 = 0;
  uint16_t reserved12 = 0;
  std::optional<std::string> component;
  std::optional<std::string> messageFile;
  std::vector<std::optional<std::string>> insertions;
  bool readable = false;  // the block and every string in it could be read
  bool refused = false;   // answered with the refusal status
  uint16_t status = 0;    // the packet status the device answered
};

class LoggingDevice {
 public:
  static constexpr std::string_view kName = kLoggingDeviceName;
  static constexpr uint8_t kCategory = kLogCategory;
  static constexpr uint8_t kFunction = kLogFunction;
  static constexpr uint16_t kMaxString = kMaxPathSize;  // terminator included
  static constexpr uint16_t kMaxInsertions = 9;
  // Answer to a request whose block or strings cannot be read: error, "invalid parameter".
  static constexpr uint16_t kBadParameterStatus = 0x8113;

  // Installs the device in the kernel (replacing any device of the same name).
  explicit LoggingDevice(Kernel& k);
  // The device stays installed when this object goes; what it records then is not seen.
  ~LoggingDevice() = default;
  LoggingDevice(const LoggingDevice&) = delete;
  LoggingDevice& operator=(const LoggingDevice&) = delete;

  // From now on answer every logging request with `status` (its error bit is forced on).
  // The requests are still recorded.
  void Refuse(uint16_t status = packet_status::kGeneralFailure);
  void Accept();
  // Takes the device off the machine: opening "dessik$$" fails from now on.
  void Remove();

  // Every logging request received (category 0x90 function 1), in order.
  [[nodiscard]] const std::vector<LoggedRequest>& Requests() const;
  // Every packet received, logging requests or not.
  [[nodiscard]] uint32_t Packets() const;

  struct State;  // what the device keeps; shared with its strategy routine

 private:
  Kernel& kernel_;
  std::shared_ptr<State> state_;
};

}  // namespace quillor::platform
