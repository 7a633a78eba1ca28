#include "report/messages.h"

#include "driver/code_segment.h"
#include "driver/data_segment.h"
#include "kernel/services.h"
#include "machine/record.h"
#include "report/message_state.h"

namespace quillor::report {

using platform::FarPtr;
using platform::Rec;
namespace dos = platform::dos;

namespace {

// The logging request: the device learns who reports which message, with which insertions,
// from which message file. The device's answer changes nothing here; the handle is closed
// whatever it was.
void SendLogRequest(platform::Machine& m, const platform::DosImports& imports, Rec<MessageState> s,
                    uint16_t messageNumber) {
  const Rec<LogRequest> request = s.Sub(MessageState::logRequest);
  if (dos::Open(m, imports, s.Addr(MessageState::deviceName), s.Addr(MessageState::handle),
                s.Addr(MessageState::action), 0, 0, platform::open_flags::kOpenExisting, kDeviceOpenMode) != 0)
    return;  // no message-logging device
  request.Set(m, LogRequest::componentName, s.Addr(MessageState::componentName));
  request.Set(m, LogRequest::messageNumber, messageNumber);
  request.Set(m, LogRequest::messageFile, s.Addr(MessageState::messageFile));
  request.Set(m, LogRequest::reserved12, 0);  // reserved10 is 0 in the driver file and never set
  const uint16_t handle = s.Get(m, MessageState::handle);
  (void)dos::DevIOCtl(m, imports, s.Addr(MessageState::dataArea), request.ptr, platform::kLogFunction,
                      platform::kLogCategory, handle);
  (void)dos::Close(m, imports, handle);
}

// The log file, only when it exists. The text goes after what the file holds: the position
// is moved to the end first, and when that move fails nothing is written, so that no byte
// the file held is overwritten.
void WriteLog(platform::Machine& m, const platform::DosImports& imports, Rec<MessageState> s) {
  if (dos::Open(m, imports, s.Addr(MessageState::logFile), s.Addr(MessageState::handle),
                s.Addr(MessageState::action), 0, 0, platform::open_flags::kOpenExisting, kLogOpenMode) != 0)
    return;  // no log, or one that may not be written
  const uint16_t handle = s.Get(m, MessageState::handle);
  if (dos::ChgFilePtr(m, imports, handle, 0, platform::file_ptr::kFromEnd, s.Addr(MessageState::position)) == 0)
    (void)dos::Write(m, imports, handle, s.Addr(MessageState::buffer),
                     s.Get(m, MessageState::length), s.Addr(MessageState::count));
  (void)dos::Close(m, imports, handle);
}

}  // namespace

void ShowMessage(platform::Machine& m, uint16_t messageNumber, FarPtr insertionTable,
                 uint16_t insertionCount) {
  driver::Enter(m, driver::RoutineId::ShowMessage);
  const platform::DosImports imports = driver::ImportsOf(m);
  const Rec<MessageState> s = driver::Data(m).Sub(driver::ManagerData::messages);
  const Rec<LogRequest> request = s.Sub(MessageState::logRequest);

  request.Set(m, LogRequest::insertionTable, insertionTable);
  request.Set(m, LogRequest::insertionCount, insertionCount);

  SendLogRequest(m, imports, s, messageNumber);

  // Retrieval: the message-file name is the last word of the version-identification text.
  // The length starts at 0, so that a retrieval that gives back nothing at all shows and logs
  // nothing rather than the text of an earlier message still in the buffer.
  const FarPtr messageFile{static_cast<uint16_t>(driver::OffsetOf(driver::RoutineId::Texts) +
                                                 driver::kMessageFileWordOffset),
                           m.cpu().cs};
  s.Set(m, MessageState::length, 0);
  (void)dos::GetMessage(m, imports, insertionTable, insertionCount, s.Addr(MessageState::buffer),
                        kMessageBufferSize, messageNumber, messageFile,
                        s.Addr(MessageState::length));

  (void)dos::PutMessage(m, imports, platform::kStandardOutput, s.Get(m, MessageState::length),
                        s.Addr(MessageState::buffer));

  WriteLog(m, imports, s);
}

}  // namespace quillor::report
