// Message services: DosGetMessage (through the bound-message segment) and DosPutMessage.
// (Minimal: retrieval follows.)
#include "platform/kernel.h"

namespace quillor::platform {

// A later text for the same number replaces the earlier one.
void Kernel::AddBoundMessage(uint16_t number, std::string text) {
  boundTexts_[number] = std::move(text);
}

// `text` must not be null, and its old content is overwritten: number 5 gives "SYS0317: message 5
// not found" with CR LF.
uint16_t Kernel::RetrieveMessage(FarPtr, uint16_t number, std::string_view,
                                 const std::vector<std::string>&, std::string* text) {
  *text = "SYS0317: message " + std::to_string(number) + " not found\r\n";
  return error::kMessageNotFound;
}

void Kernel::ServeDosGetMessage(Machine& m) {
  Injected(Service::DosGetMessage);
  RecordCall(Service::DosGetMessage, error::kMessageNotFound, "");
  m.Return(error::kMessageNotFound, 22);
}

void Kernel::ServeDosTrueGetMessage(Machine& m) { m.Return(error::kMessageNotFound, 26); }

void Kernel::ServeDosPutMessage(Machine& m) {
  // The far pointer fills bytes 0 to 3, the length 4 and 5, the handle 6 and 7: the 8 bytes given
  // to Return below.
  const FarPtr text = m.ArgFar(0);
  const uint16_t length = m.Arg16(4);
  const uint16_t handle = m.Arg16(6);
  Injected(Service::DosPutMessage);
  // Sized before the read, since ReadBlock writes `length` bytes straight into it.
  std::string bytes(length, '\0');
  m.ReadBlock(text, bytes.data(), length);
  // Handles 1 and 2 are standard output and standard error.
  if (handle == 1 || handle == 2) Console(bytes);
  RecordCall(Service::DosPutMessage, 0, "handle " + std::to_string(handle));
  m.Return(0, 8);
}

}  // namespace quillor::platform
