// The language server of PROTOCOL.INI (`quillor lsp`, docs/cli.md): JSON-RPC 2.0 over the
// protocol's framing (lsp/framing.h), every message read and written through nlohmann-json.
// It keeps the documents the editor opened, reads each as `quillor check` and `quillor bind`
// read a file (the Reader, which the command gives), and answers the editor: diagnostics
// pushed when a document opens or changes, the hover, the document's symbols, completion.
//
// A server is fed the input as it comes and writes every message whole to its output, each
// write checked; a malformed message is answered with the protocol's error (with its id
// where it has one, else with a null id) and the server goes on. Its lifecycle is the
// protocol's: requests before `initialize` are refused, after `shutdown` too, and `exit`
// ends it, with status 0 when `shutdown` came before and 1 when not.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lsp/document.h"
#include "lsp/framing.h"

namespace quillor::lsp {

// The protocol's error codes.
namespace error {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerNotInitialized = -32002;
}  // namespace error

class Server {
 public:
  // `given`: the levels of sections that every reading takes, beside those the client's
  // initializationOptions give (which take their place for the same name).
  Server(Reader reader, std::ostream& out, std::string version, binding::BindInputs given = {});

  // Input as it came; every message it completes is answered before this returns, and every
  // document it changed is read again and its diagnostics sent.
  void Take(std::string_view bytes);
  // The input ended.
  void EndOfInput();

  // `exit` came, the input ended, or the output could not be written.
  [[nodiscard]] bool Done() const { return exitCode_.has_value() || outputFailed_; }
  // 0 when `shutdown` came before the end, else 1.
  [[nodiscard]] int ExitCode() const { return exitCode_.value_or(shutdown_ ? 0 : 1); }
  [[nodiscard]] bool OutputFailed() const { return outputFailed_; }

 private:
  struct Open {
    std::optional<Document> document;
    Reading reading;
    std::optional<binding::BindPlan> lastPlan;  // of the last reading that loaded, for completion
    bool stale = true;  // changed since it was last read
  };

  void Handle(const Frame& frame);
  void Dispatch(const nlohmann::json& message);
  void Request(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);
  void Notification(const std::string& method, const nlohmann::json& params);
  [[nodiscard]] nlohmann::json Initialize(const nlohmann::json& params);
  void Opened(const nlohmann::json& params);
  void Changed(const nlohmann::json& params);
  void Closed(const nlohmann::json& params);
  // The open document a request's params name, read again if it changed.
  [[nodiscard]] Open* DocumentOf(const nlohmann::json& params);
  void Refresh();
  void Read(const std::string& uri, Open& doc);

  void Send(const nlohmann::json& message);
  void Reply(const nlohmann::json& id, nlohmann::json result);
  void Fail(const nlohmann::json& id, int code, const std::string& message);
  void Log(const std::string& message);

  Reader reader_;
  std::ostream& out_;
  std::string version_;
  MessageReader input_;
  bool initialized_ = false;
  bool shutdown_ = false;
  std::optional<int> exitCode_;
  bool outputFailed_ = false;
  Encoding encoding_ = Encoding::Utf16;
  binding::BindInputs given_;
  binding::BindInputs inputs_;
  std::map<std::string, Open> documents_;
};

// Thrown by a handler for params of the wrong shape: answered as InvalidParams.
struct BadParams : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quillor::lsp
