// The Dos file services as code on the machine calls them: DosOpen, DosRead, DosWrite,
// DosClose and DosChgFilePtr. Each reads its frame, checks the caller's pointers against
// the calling process, and calls the file system with names and bytes; the console and
// devices are served here, behind their handles. docs/file-system.md gives the results.
#include "kernel/kernel.h"

namespace quillor::platform {

// ---- DosOpen -------------------------------------------------------------------------------

uint16_t Kernel::OpenName(std::string_view name, const FileSystem::OpenRequest& request,
                          uint16_t* handle, uint16_t* action) {
  const uint16_t context = m_.CurrentContext().id;
  // Devices come first; a name that is no device is a file name.
  if (const auto devName = DeviceNameIn(name)) {
    // A short name can look like a device and still be a file: "DATA" opens the device of that
    // name if there is one, else falls through to the file system. "C:\DATA" holds a colon, so it
    // goes straight to the files.
    if (const DeviceInfo* dev = FindDevice(*devName))
      return fs_.OpenDevice(context, dev->name, request, handle, action);
  }
  return fs_.OpenFileNamed(context, name, request, handle, action);
}

// Nothing is opened until the name was read, both result pointers can be written and the request
// is valid. A later refusal would leave the process holding a handle it was never told about.
uint16_t Kernel::ServeDosOpen(Machine& m, DosCallMade& call) {
  using F = DosOpenFrame;
  const uint32_t reserved = Arg(m, F::reserved);
  FileSystem::OpenRequest request;
  request.mode = Arg(m, F::mode);
  request.flags = Arg(m, F::flags);
  request.attribute = Arg(m, F::attribute);
  request.size = Arg(m, F::size);
  const FarPtr actionOut = Arg(m, F::actionOut);
  const FarPtr handleOut = Arg(m, F::handleOut);
  const FarPtr namePtr = Arg(m, F::name);

  std::string name;
  // The name is read even when the call is to fail, so that the record of an injected failure
  // still says which name was asked for.
  uint16_t result = ReadCallerString(namePtr, kMaxPathSize, &name);
  const bool nameRead = result == 0;
  call.detail = nameRead ? name : "(unreadable name)";
  uint16_t handle = 0, action = 0;
  if (call.fail) {
    result = call.Error(error::kOpenFailed);
  } else if (result != 0) {
    // the name's own error
  } else if (!CallerCan(handleOut, 2, true) || !CallerCan(actionOut, 2, true) ||
             reserved != 0 || !FileSystem::Valid(request)) {
    result = error::kInvalidParameter;
  } else {
    result = OpenName(name, request, &handle, &action);
  }
  if (nameRead) call.args.push_back({"fileName", name});
  call.args.push_back({"flags", request.flags});
  call.args.push_back({"mode", request.mode});
  // On failure the caller's two words stay as they were; only the result tells of it.
  if (result == 0) {
    m.Write16(handleOut, handle);
    m.Write16(actionOut, action);
    call.args.push_back({"handle", handle});
    call.args.push_back({"action", action});
  }
  return result;
}

// ---- DosRead, DosWrite, DosClose -------------------------------------------------------------

uint16_t Kernel::ReadHandle(uint16_t handle, FarPtr buffer, uint16_t length, uint16_t* count) {
  // Handle numbers belong to one process: the same number in another context is another open file,
  // or none.
  OpenFile* f = fs_.Find(m_.CurrentContext().id, handle);
  if (!f) return error::kInvalidHandle;
  if (!f->MayRead()) return error::kAccessDenied;
  // The whole requested length must be writable, however little is left to read: asking for 512
  // bytes with 10 left in the file still needs 512 writable bytes.
  if (!CallerCan(buffer, length, true)) return error::kInvalidParameter;
  switch (f->kind) {
    case OpenFile::Kind::Console:
      *count = 0;  // no keyboard: the console is always at its end
      return 0;
    case OpenFile::Kind::Device:
      return DeviceTransfer(*f, command::kRead, handle, buffer, length, count);
    case OpenFile::Kind::File: {
      // Read advances the file's position by what it got and returns no more than `length` bytes,
      // so the narrowing to 16 bits below loses nothing. With 10 bytes left and a length of 512,
      // the count is 10.
      const auto bytes = fs_.Read(*f, length);
      if (!bytes) return error::kReadFault;
      // At the end of the file nothing is copied, and the call succeeds with a count of 0.
      if (!bytes->empty())
        m_.WriteBlock(buffer, bytes->data(), static_cast<uint16_t>(bytes->size()));
      *count = static_cast<uint16_t>(bytes->size());
      return 0;
    }
  }
  return error::kInvalidHandle;
}

// Files and the console report the full length or an error, never a part; a device may accept
// fewer bytes and says so through the count DeviceTransfer sets.
uint16_t Kernel::WriteHandle(uint16_t handle, FarPtr buffer, uint16_t length,
                             uint16_t* count) {
  OpenFile* f = fs_.Find(m_.CurrentContext().id, handle);
  if (!f) return error::kInvalidHandle;
  if (!f->MayWrite()) return error::kAccessDenied;
  if (!CallerCan(buffer, length, false)) return error::kInvalidParameter;
  if (f->kind == OpenFile::Kind::Device)
    return DeviceTransfer(*f, command::kWrite, handle, buffer, length, count);
  std::vector<uint8_t> bytes(length);
  if (length != 0) m_.ReadBlock(buffer, bytes.data(), length);
  // A write of length 0 to a file succeeds with count 0 and neither touches the file nor leaves a
  // FileWrite event.
  if (f->kind == OpenFile::Kind::Console) {
    Console(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (length != 0) {
    // The record holds the bytes whether they reached the file or not; a failed write left
    // the file as it was.
    const uint16_t written = fs_.Write(*f, bytes);
    // `written` is the error code of the write, 0 on success, not a number of bytes. The event
    // takes the buffer over, so it has to come after the write.
    recorder_.Add(Event{Event::Kind::FileWrite, Service::kCount, m_.CurrentContext().id,
                        written, f->host.string(), std::move(bytes)});
    if (written != 0) return written;
  }
  *count = length;
  return 0;
}

uint16_t Kernel::ServeDosRead(Machine& m, DosCallMade& call) { return ServeTransfer(m, call, true); }

uint16_t Kernel::ServeDosWrite(Machine& m, DosCallMade& call) { return ServeTransfer(m, call, false); }

// DosRead and DosWrite take the same frame.
uint16_t Kernel::ServeTransfer(Machine& m, DosCallMade& call, bool reading) {
  using F = DosTransferFrame;
  const FarPtr countOut = Arg(m, F::countOut);
  const uint16_t length = Arg(m, F::length);
  const FarPtr buffer = Arg(m, F::buffer);
  const uint16_t handle = Arg(m, F::handle);
  uint16_t result = 0;
  uint16_t count = 0;
  // The count pointer is checked before the transfer, because a transfer moves the file's position
  // or changes its bytes, which could not be undone once the count proved undeliverable.
  if (call.fail) {
    result = call.Error(reading ? error::kReadFault : error::kWriteFault);
  } else if (!CallerCan(countOut, 2, true)) {
    result = error::kInvalidParameter;
  } else {
    result = reading ? ReadHandle(handle, buffer, length, &count)
                     : WriteHandle(handle, buffer, length, &count);
  }
  call.args = {{"handle", handle}, {"length", length}};
  if (result == 0) {
    m.Write16(countOut, count);
    call.args.push_back({"count", count});
  }
  call.detail = "handle " + std::to_string(handle) + " length " + std::to_string(length) +
                (reading && result == 0 ? " read " + std::to_string(count) : std::string());
  return result;
}

// Closing only removes the entry from the process's table: a device gets no request packet, and a
// second close of the same handle gives kInvalidHandle. Console handles can be closed too, and
// later opens do not reuse their numbers.
uint16_t Kernel::ServeDosClose(Machine& m, DosCallMade& call) {
  const uint16_t handle = Arg(m, DosCloseFrame::handle);
  const uint16_t context = m.CurrentContext().id;
  uint16_t result = 0;
  if (call.fail) {
    result = call.Error(error::kInvalidHandle);  // the handle stays open
  } else if (!fs_.Close(context, handle)) {
    result = error::kInvalidHandle;
  }
  call.detail = "handle " + std::to_string(handle);
  call.args = {{"handle", handle}};
  return result;
}

// ---- DosChgFilePtr -------------------------------------------------------------------------

uint16_t Kernel::ServeDosChgFilePtr(Machine& m, DosCallMade& call) {
  using F = DosChgFilePtrFrame;
  const FarPtr positionOut = Arg(m, F::positionOut);
  const uint16_t method = Arg(m, F::method);
  // The distance is a signed 32-bit number.
  const auto distance = static_cast<int32_t>(Arg(m, F::distance));
  const uint16_t handle = Arg(m, F::handle);
  uint16_t result = 0;
  OpenFile* f = fs_.Find(m.CurrentContext().id, handle);
  uint32_t position = 0;
  if (call.fail) {
    result = call.Error(error::kInvalidFunction);
  } else if (!f) {
    result = error::kInvalidHandle;
  } else if (!f->IsFile()) {
    // The console and devices have no position to move.
    result = error::kInvalidFunction;
  } else if (!CallerCan(positionOut, 4, true)) {
    result = error::kInvalidParameter;
  } else if ((result = fs_.MovePointer(*f, method, distance, &position)) == 0) {
    // MovePointer has already changed the file here, which is why `positionOut` is checked first.
    // In a file of 100 bytes, kFromEnd with distance -10 gives 90; with distance 0 it gives 100
    // and makes later writes append, until a read or another move.
    m.Write32(positionOut, position);
  }
  call.args = {{"handle", handle}, {"method", method}, {"distance", distance}};
  if (result == 0) call.args.push_back({"position", position});
  call.detail = "handle " + std::to_string(handle) + " method " + std::to_string(method) +
                " distance " + std::to_string(distance);
  return result;
}

}  // namespace quillor::platform
