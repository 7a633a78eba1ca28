/*
 * Takes the editor's bytes, cuts them into JSON-RPC messages and answers each on one output
 * stream. Take passes each frame to Handle, which parses it; Dispatch checks the envelope and
 * sends it on as a Request or a Notification, and whatever goes out passes through Send. Changes
 * to a document just mark it stale: the costly reading happens in DocumentOf, when a request needs
 * it, or in Refresh once the input at hand is used up, so several edits in one Take can share one
 * reading. Handlers throw BadParams for params of the wrong shape, which Request turns into an
 * error response and Notification into a log message.
 */
#include "lsp/server.h"

#include <exception>
#include <utility>

namespace quillor::lsp {

using nlohmann::json;

namespace {

// The deepest a message may nest its arrays and objects; a deeper one is refused before it
// is parsed. The protocol's messages need a handful.
constexpr std::size_t kMaxDepth = 128;

// The deepest nesting of a JSON text's arrays and objects, strings passed over.
std::size_t Depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    // A backslash hides just the character after it, so the quote in "a\"[" does not end the
    // string and the bracket after it is not counted.
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    // For [{}] the deepest value reaches 2. A closing bracket with no opening one is passed over,
    // because depth is unsigned and would wrap below 0; whether brackets match is left to the
    // parser.
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

// The result refers into `object`, so it must not outlive it. The test for the name comes first
// because operator[] on a const object has no defined result for a missing key. `what` serves the
// error text alone.
const json& Member(const json& object, const char* name, const char* what) {
  if (!object.is_object() || !object.contains(name)) throw BadParams(std::string(what) + " has no \"" + name + "\"");
  return object[name];
}

std::string Text(const json& object, const char* name, const char* what) {
  const json& v = Member(object, name, what);
  if (!v.is_string()) throw BadParams(std::string(what) + "." + name + " must be a string");
  return v.get<std::string>();
}

std::string UriOf(const json& params) { return Text(Member(params, "textDocument", "params"), "uri", "textDocument"); }

// A negative or fractional number is refused here, since neither is held as an unsigned integer. A
// position past the end of the text passes: OffsetOf clamps it.
Position PositionIn(const json& params) {
  const json& p = Member(params, "position", "params");
  const json& line = Member(p, "line", "position");
  const json& character = Member(p, "character", "position");
  if (!line.is_number_unsigned() || !character.is_number_unsigned())
    throw BadParams("position.line and position.character must be numbers from 0");
  return {line.get<std::size_t>(), character.get<std::size_t>()};
}

}  // namespace

// `out` is held by reference and must outlive the server. given_ is declared before inputs_, so it
// is already filled when inputs_ copies it; it then stays as it was given, as the base Initialize
// builds on.
Server::Server(Reader reader, std::ostream& out, std::string version, binding::BindInputs given)
    : reader_(std::move(reader)), out_(out), version_(std::move(version)), given_(std::move(given)), inputs_(given_) {}

void Server::Take(std::string_view bytes) {
  input_.Feed(bytes);
  // Done is asked again before each message, so whatever follows an exit in the same bytes is left
  // unhandled.
  while (!Done()) {
    std::optional<Frame> frame = input_.Next();
    if (!frame) break;
    Handle(*frame);
  }
  // Runs after the loop, so that a document changed by several messages is read in its last state.
  if (!Done()) Refresh();
}

void Server::EndOfInput() {
  // A status already set by an exit message is kept.
  if (!exitCode_) exitCode_ = shutdown_ ? 0 : 1;
}

void Server::Handle(const Frame& frame) {
  if (!frame.Ok()) return Fail(nullptr, error::kParseError, "the message could not be framed: " + frame.fault);
  if (Depth(frame.body) > kMaxDepth)
    return Fail(nullptr, error::kInvalidRequest,
                "the message nests more than " + std::to_string(kMaxDepth) + " arrays and objects");
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // answers; nothing in Handle or Take would catch a throw.
  const json message = json::parse(frame.body, nullptr, false);
  if (message.is_discarded()) return Fail(nullptr, error::kParseError, "the message is not JSON");
  Dispatch(message);
}

void Server::Dispatch(const json& message) {
  if (!message.is_object())
    return Fail(nullptr, error::kInvalidRequest,
                message.is_array() ? "a batch of messages is not taken: send each on its own"
                                   : "a message is a JSON object");
  // Stays null until the message's own id is known, so an error about an unusable id goes out with
  // a null id.
  json id = nullptr;
  // The presence of the member, not its value, makes a message a request: "id": null is still
  // answered.
  const bool hasId = message.contains("id");
  if (hasId) {
    id = message["id"];
    if (!id.is_string() && !id.is_number_integer() && !id.is_null())
      return Fail(nullptr, error::kInvalidRequest, "\"id\" must be a number or a string");
  }
  // A missing "jsonrpc" reads as null here, which differs from "2.0" and is refused like a wrong
  // version.
  if (message.value("jsonrpc", json()) != "2.0")
    return Fail(id, error::kInvalidRequest, "\"jsonrpc\" must be \"2.0\"");
  if (!message.contains("method")) {
    if (hasId && (message.contains("result") || message.contains("error"))) return;  // a response: none asked
    return Fail(id, error::kInvalidRequest, "a request or a notification has a \"method\"");
  }
  if (!message["method"].is_string()) return Fail(id, error::kInvalidRequest, "\"method\" must be a string");
  const std::string method = message["method"].get<std::string>();
  // Absent params become an empty object, so a handler that needs a member reports that member as
  // missing.
  const json params = message.value("params", json::object());
  if (!params.is_object() && !params.is_array()) {
    // A notification must not be answered, so the same mistake is logged when there is no id.
    if (hasId) return Fail(id, error::kInvalidParams, "\"params\" must be an object or an array");
    return Log(method + ": \"params\" must be an object or an array");
  }
  if (hasId) {
    Request(id, method, params);
  } else {
    Notification(method, params);
  }
}

void Server::Request(const json& id, const std::string& method, const json& params) {
  if (!initialized_ && method != "initialize")
    return Fail(id, error::kServerNotInitialized, "the server is not initialized: send initialize first");
  // Comes before the methods are told apart, so a second shutdown is refused as well.
  if (shutdown_) return Fail(id, error::kInvalidRequest, "the server was shut down: only exit is taken");
  try {
    if (method == "initialize") {
      // initialized_ is set at the end of a successful Initialize, so a client whose first attempt
      // was refused may send it again.
      if (initialized_) return Fail(id, error::kInvalidRequest, "initialize was sent before");
      return Reply(id, Initialize(params));
    }
    if (method == "shutdown") {
      shutdown_ = true;
      return Reply(id, nullptr);
    }
    if (method == "textDocument/hover") {
      // DocumentOf comes first because it may replace the reading; in that case the new
      // diagnostics go out before the hover's reply.
      Open* doc = DocumentOf(params);
      return Reply(id, Hover(*doc->document, doc->reading, doc->document->OffsetOf(PositionIn(params))));
    }
    if (method == "textDocument/documentSymbol") return Reply(id, Symbols(*DocumentOf(params)->document));
    if (method == "textDocument/completion") {
      Open* doc = DocumentOf(params);
      // Uses the plan of the last text that loaded, because a line being typed often leaves the
      // current text unable to load. A null pointer tells Completion there has been none yet.
      return Reply(id, Completion(*doc->document, doc->lastPlan ? &*doc->lastPlan : nullptr,
                                  doc->document->OffsetOf(PositionIn(params))));
    }
    Fail(id, error::kMethodNotFound, "no method " + method);
  } catch (const BadParams& e) {
    // The two narrower types must be caught before std::exception, their common base, or wrong
    // params would be reported as an internal error.
    Fail(id, error::kInvalidParams, method + ": " + e.what());
  } catch (const json::exception& e) {
    Fail(id, error::kInvalidParams, method + ": " + e.what());
  } catch (const std::exception& e) {
    Fail(id, error::kInternalError, method + ": " + e.what());
  }
}

void Server::Notification(const std::string& method, const json& params) {
  // Handled before the lifecycle test below, so exit takes effect before initialize and after
  // shutdown too.
  if (method == "exit") {
    exitCode_ = shutdown_ ? 0 : 1;
    return;
  }
  if (!initialized_ || shutdown_) return;  // dropped, as the protocol says
  try {
    if (method == "textDocument/didOpen") return Opened(params);
    if (method == "textDocument/didChange") return Changed(params);
    if (method == "textDocument/didClose") return Closed(params);
    // initialized, didSave, $/cancelRequest, $/setTrace and the rest need nothing.
  } catch (const BadParams& e) {
    Log(method + ": " + e.what());
  } catch (const json::exception& e) {
    Log(method + ": " + e.what());
  }
}

json Server::Initialize(const json& params) {
  if (!params.is_object()) throw BadParams("params must be an object");
  // Set back to the default on each attempt; "utf-8" anywhere in the client's list then wins,
  // whatever its place there.
  encoding_ = Encoding::Utf16;
  if (params.contains("capabilities")) {
    const json general = params["capabilities"].value("general", json::object());
    const json encodings = general.is_object() ? general.value("positionEncodings", json::array()) : json::array();
    if (encodings.is_array())
      for (const json& e : encodings)
        if (e == "utf-8") encoding_ = Encoding::Utf8;
  }
  // Built apart and stored once all levels have passed, so a refused initialize leaves inputs_
  // unchanged.
  binding::BindInputs inputs = given_;
  const json options = params.value("initializationOptions", json::object());
  if (options.is_object() && options.contains("levels")) {
    const json& levels = options["levels"];
    if (!levels.is_object()) throw BadParams("initializationOptions.levels must be an object of section names");
    for (const auto& [name, level] : levels.items()) {
      // The range is tested before the cast to eight bits, where 256 would become 0.
      if (!level.is_number_unsigned() || level.get<uint64_t>() > 255)
        throw BadParams("initializationOptions.levels." + name + " must be a level from 0 to 255");
      // Removes each entry whose name counts as the same module, even if spelled differently;
      // assigning by key alone could leave two levels for one module. Between two such names from
      // the client, the later one stays.
      for (auto it = inputs.levels.begin(); it != inputs.levels.end();)
        it = binding::SameModuleName(it->first, name) ? inputs.levels.erase(it) : std::next(it);
      inputs.levels[name] = static_cast<uint8_t>(level.get<uint64_t>());
    }
  }
  inputs_ = std::move(inputs);
  initialized_ = true;
  // A "change" of 1 asks the client to send the full text with each change; Changed accepts ranges
  // all the same.
  return {{"capabilities",
           {{"positionEncoding", encoding_ == Encoding::Utf8 ? "utf-8" : "utf-16"},
            {"textDocumentSync", {{"openClose", true}, {"change", 1}}},
            {"hoverProvider", true},
            {"documentSymbolProvider", true},
            {"completionProvider", {{"triggerCharacters", {"=", ","}}}}}},
          {"serverInfo", {{"name", "quillor"}, {"version", version_}}}};
}

// Opening a uri that is already open replaces its text but keeps its lastPlan for completion.
void Server::Opened(const json& params) {
  const json& item = Member(params, "textDocument", "params");
  const std::string uri = Text(item, "uri", "textDocument");
  Open& doc = documents_[uri];
  doc.document.emplace(Text(item, "text", "textDocument"), encoding_);
  doc.stale = true;
}

void Server::Changed(const json& params) {
  const std::string uri = UriOf(params);
  const auto it = documents_.find(uri);
  if (it == documents_.end()) throw BadParams(uri + " is not open");
  const json& changes = Member(params, "contentChanges", "params");
  if (!changes.is_array()) throw BadParams("contentChanges must be an array");
  Open& doc = it->second;
  // Changes apply in order, and each range is measured in the text the change before it left, so
  // the document and its line table are rebuilt every time round.
  for (const json& change : changes) {
    std::string text = Text(change, "text", "contentChanges[]");
    // With a range, the new text replaces that span: "X" over the "b" of "abc" gives "aXc".
    // Without one, it is the whole document.
    if (change.contains("range")) {
      const auto span = doc.document->Offsets(change["range"]);
      if (!span) throw BadParams("contentChanges[].range must be a range of positions");
      std::string whole = doc.document->text();
      whole.replace(span->first, span->second - span->first, text);
      text = std::move(whole);
    }
    doc.document.emplace(std::move(text), encoding_);
  }
  doc.stale = true;
}

void Server::Closed(const json& params) {
  const std::string uri = UriOf(params);
  if (documents_.erase(uri) == 0) throw BadParams(uri + " is not open");
  // The empty list makes the editor drop the diagnostics it still shows for this document.
  Send({{"jsonrpc", "2.0"},
        {"method", "textDocument/publishDiagnostics"},
        {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
}

// The pointer leads into the map's node and holds until that document is closed; callers use it
// within one request.
Server::Open* Server::DocumentOf(const json& params) {
  const std::string uri = UriOf(params);
  const auto it = documents_.find(uri);
  if (it == documents_.end()) throw BadParams(uri + " is not open");
  if (it->second.stale) Read(it->first, it->second);
  return &it->second;
}

void Server::Refresh() {
  // Done is tested for each document because a failed write in Read ends the server.
  for (auto& [uri, doc] : documents_)
    if (doc.stale && !Done()) Read(uri, doc);
}

void Server::Read(const std::string& uri, Open& doc) {
  // Cleared before the attempt, so a text whose reading fails is not tried again until it changes.
  doc.stale = false;
  try {
    doc.reading = reader_(doc.document->text(), inputs_);
  } catch (const std::exception& e) {
    // Drops what was known of the earlier text, so that old results are not shown against the new
    // one; Diagnostics gets the failure instead.
    doc.reading = Reading{};
    doc.reading.failure = std::string("the configuration could not be read: ") + e.what();
  }
  // Overwritten only by a new plan, so a text that does not load leaves the last good one in
  // place.
  if (doc.reading.plan) doc.lastPlan = doc.reading.plan;
  Send({{"jsonrpc", "2.0"},
        {"method", "textDocument/publishDiagnostics"},
        {"params", {{"uri", uri}, {"diagnostics", Diagnostics(*doc.document, doc.reading)}}}});
}

void Server::Send(const json& message) {
  if (outputFailed_) return;
  // Bytes that are not valid UTF-8, which may come from the configuration's text, are replaced in
  // the output; by default dump would throw on them.
  out_ << FrameMessage(message.dump(-1, ' ', false, json::error_handler_t::replace));
  // Flushed for each message, because the client may be waiting for this answer before it sends
  // more.
  out_.flush();
  if (!out_) outputFailed_ = true;
}

void Server::Reply(const json& id, json result) {
  Send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Server::Fail(const json& id, int code, const std::string& message) {
  Send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void Server::Log(const std::string& message) {
  Send({{"jsonrpc", "2.0"}, {"method", "window/logMessage"}, {"params", {{"type", 1}, {"message", message}}}});
}

}  // namespace quillor::lsp
