/*
 * Registers a character device with the kernel, answers the packets sent to it and keeps a decoded
 * copy of each logging request. For each packet the strategy routine calls Serve, which has
 * ReadRequest fetch the caller's block and strings, and then stores the returned word in the
 * packet's status field. The routine and the object share one State, so a refusal set through the
 * object applies from the next logging request.
 */
#include "kernel/logging_device.h"

#include "kernel/packets.h"
#include "machine/record.h"

namespace quillor::platform {

struct LoggingDevice::State {
  std::vector<LoggedRequest> requests;
  uint32_t packets = 0;
  // Empty while requests are accepted; otherwise the status word that answers them.
  std::optional<uint16_t> refusal;
};

namespace {

// A terminated string at p as the calling process may read it, or nullopt when some byte of
// it is not readable or no terminator comes within `max` bytes.
std::optional<std::string> ReadString(Machine& m, FarPtr p, uint16_t max) {
  std::string out;
  if (m.ReadCallerString(m.CurrentContext(), p, max, &out) != Machine::StringRead::Ok)
    return std::nullopt;
  return out;
}

// Reads the request's block and strings into r; true when everything could be read.
bool ReadRequest(Machine& m, LoggedRequest& r) {
  // Needs r.parameters already set. On failure the other block fields keep their defaults.
  if (!m.CanAccess(m.CurrentContext(), r.parameters, LoggingRequestBlock::kSize, false))
    return false;
  const Rec<LoggingRequestBlock> block{r.parameters};
  r.insertionTable = block.Get(m, LoggingRequestBlock::insertionTable);
  r.insertionCount = block.Get(m, LoggingRequestBlock::insertionCount);
  r.messageNumber = block.Get(m, LoggingRequestBlock::messageNumber);
  r.reserved10 = block.Get(m, LoggingRequestBlock::reserved10);
  r.reserved12 = block.Get(m, LoggingRequestBlock::reserved12);
  r.component =
      ReadString(m, block.Get(m, LoggingRequestBlock::componentName), LoggingDevice::kMaxString);
  r.messageFile =
      ReadString(m, block.Get(m, LoggingRequestBlock::messageFile), LoggingDevice::kMaxString);
  // An unreadable name does not end the reading, so the record still gets whatever insertion
  // strings can be read.
  bool ok = r.component.has_value() && r.messageFile.has_value();
  // The excessive count stays in the record, but insertions stays empty.
  if (r.insertionCount > LoggingDevice::kMaxInsertions) return false;
  // With no insertions the table pointer is never followed, so it may be null.
  if (r.insertionCount == 0) return ok;
  // Four bytes per far pointer: 9 insertions need 36 readable bytes.
  if (!m.CanAccess(m.CurrentContext(), r.insertionTable, uint32_t{r.insertionCount} * 4, false))
    return false;
  for (uint16_t i = 0; i < r.insertionCount; ++i) {
    // An unreadable string still takes its place as nullopt, so insertions[i] matches table entry
    // i.
    r.insertions.push_back(
        ReadString(m, m.ReadFar(r.insertionTable + uint32_t{i} * 4), LoggingDevice::kMaxString));
    ok = ok && r.insertions.back().has_value();
  }
  return ok;
}

uint16_t Serve(Machine& m, LoggingDevice::State& state, FarPtr packet) {
  ++state.packets;
  const Rec<RequestHeader> header{packet};
  switch (header.Get(m, RequestHeader::command)) {
    case command::kOpen:
    case command::kClose:
      // Opens and closes succeed even while a refusal is set.
      return packet_status::kDone;
    case command::kGenericIoctl:
      break;
    default:
      return packet_status::kUnknownCommand;
  }
  const Rec<IoctlPacket> ioctl{packet};
  if (ioctl.Get(m, IoctlPacket::category) != LoggingDevice::kCategory ||
      ioctl.Get(m, IoctlPacket::function) != LoggingDevice::kFunction)
    return packet_status::kUnknownCommand;
  LoggedRequest r;
  r.context = m.CurrentContext().id;
  r.parameters = ioctl.Get(m, IoctlPacket::parameters);
  r.data = ioctl.Get(m, IoctlPacket::data);
  r.readable = ReadRequest(m, r);
  r.refused = state.refusal.has_value();
  // A refusal outranks the unreadable-block status.
  r.status = state.refusal ? *state.refusal
             : r.readable  ? packet_status::kDone
                           : LoggingDevice::kBadParameterStatus;
  state.requests.push_back(std::move(r));
  // r has been moved from, so the status comes from the stored record.
  return state.requests.back().status;
}

}  // namespace

LoggingDevice::LoggingDevice(Kernel& k) : kernel_(k), state_(std::make_shared<State>()) {
  // The strategy holds the state, so it stays valid for as long as the kernel may call it.
  kernel_.AddHostDevice(kName, device_attribute::kCharacter | device_attribute::kOpenClose,
                        [state = state_](Machine& m, FarPtr packet) {
                          const uint16_t status = Serve(m, *state, packet);
                          Rec<RequestHeader>{packet}.Set(m, RequestHeader::status, status);
                        });
}

void LoggingDevice::Refuse(uint16_t status) {
  // For example, 0x000C becomes 0x800C; the default 0x810C already has the bit.
  state_->refusal = static_cast<uint16_t>(status | packet_status::kError);
}

void LoggingDevice::Accept() { state_->refusal.reset(); }

void LoggingDevice::Remove() { kernel_.RemoveDevice(kName); }

// This is the live list: a later request may reallocate it and invalidate references to its
// elements.
const std::vector<LoggedRequest>& LoggingDevice::Requests() const { return state_->requests; }

uint32_t LoggingDevice::Packets() const { return state_->packets; }

}  // namespace quillor::platform
