// The actions of a scenario's steps, one row each, and all that the reader, the player and
// what shows a run know of an action, derived from its row: the enum, the key that names it
// in a step, who makes it, the module entry or the manager request it is, and the fields it
// takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interface/entry_kinds.h"
#include "interface/request.h"

// One row per action: ROW(name, key, maker, entry, opcode, fields).
//   name    the action, bench::Action::name.
//   key     the key that names it in a step, as a scenario spells it.
//   maker   who makes it: ManagerRequest (a module's request to the manager), ProtocolCall (a
//           protocol calls the lower table it bound to), MacCall (a MAC calls the module that
//           bound to it), Interrupt (a MAC step arriving inside a later step) or Platform (the
//           next call of a platform service fails, Kernel::FailAt).
//   entry   the module entry a protocol or MAC call is made to; None for the others.
//   opcode  the request block's opcode of a manager request (interface/request.h); 0 for the
//           others.
//   fields  the fields the action takes beside its key (and "note", "expect"), in the order
//           the refusals list them, a field it cannot do without marked "!".
// The rows' order is the enum's and the order in which a step's keys are looked for; the rows
// of one maker stand together. A new action is one row and its arguments where the player
// makes the call (play/play.cpp).
// clang-format off
#define QUILLOR_SCENARIO_ACTIONS(ROW)                                                                      \
  /*  name                key                   maker           entry               opcode               fields */ \
  ROW(Register,           "register",           ManagerRequest, None,               kRegisterModule,     "")      \
  ROW(BindAndStart,       "bindAndStart",       ManagerRequest, None,               kBindAndStart,       "failingModules") \
  ROW(GetManagerInfo,     "getManagerInfo",     ManagerRequest, None,               kGetManagerInfo,     "")      \
  ROW(ReleaseConfigImage, "releaseConfigImage", ManagerRequest, None,               kReleaseConfigImage, "")      \
  ROW(GetNextMac,         "getNextMac",         ManagerRequest, None,               kGetNextMac,         "after") \
  ROW(Request,            "request",            ProtocolCall,   Request,            0, "opcode! param1 protocolId handle") \
  ROW(TransmitChain,      "transmitChain",      ProtocolCall,   TransmitChain,      0, "protocolId handle frameSize") \
  ROW(TransferData,       "transferData",       ProtocolCall,   TransferData,       0, "frameOffset length")     \
  ROW(ReceiveRelease,     "receiveRelease",     ProtocolCall,   ReceiveRelease,     0, "handle")                 \
  ROW(IndicationOff,      "indicationOff",      ProtocolCall,   IndicationOff,      0, "")                       \
  ROW(IndicationOn,       "indicationOn",       ProtocolCall,   IndicationOn,       0, "")                       \
  ROW(ReceiveLookahead,   "receiveLookahead",   MacCall,        ReceiveLookahead,   0, "macId frameSize bytesAvailable") \
  ROW(ReceiveChain,       "receiveChain",       MacCall,        ReceiveChain,       0, "macId frameSize handle") \
  ROW(Status,             "status",             MacCall,        Status,             0, "macId opcode! param1")   \
  ROW(IndicationComplete, "indicationComplete", MacCall,        IndicationComplete, 0, "macId")                  \
  ROW(RequestConfirm,     "requestConfirm",     MacCall,        RequestConfirm,     0, "macId protocol protocolId handle status! opcode!") \
  ROW(TransmitConfirm,    "transmitConfirm",    MacCall,        TransmitConfirm,    0, "macId protocol protocolId handle status!") \
  ROW(Interrupt,          "interrupt",          Interrupt,      None,               0, "during! beforeStep!")    \
  ROW(FailNext,           "failNext",           Platform,       None,               0, "")
// clang-format on

namespace quillor::bench {

enum class Action : uint8_t {
#define QUILLOR_SCENARIO_ACTION_ENUM(name, key, maker, entry, opcode, fields) name,
  QUILLOR_SCENARIO_ACTIONS(QUILLOR_SCENARIO_ACTION_ENUM)
#undef QUILLOR_SCENARIO_ACTION_ENUM
  kCount
};
constexpr std::size_t kActionCount = static_cast<std::size_t>(Action::kCount);

// Who makes an action.
enum class ActionMaker : uint8_t { ManagerRequest, ProtocolCall, MacCall, Interrupt, Platform };

struct ActionRow {
  Action action;
  std::string_view key;
  ActionMaker maker;
  std::optional<interface::EntryKind> entry;
  uint16_t opcode;
  std::string_view fields;
};

// The rows as data: an action's entry by its kind's name (None: no entry), a manager
// request's opcode by its name in interface::opcode.
namespace action_rows {
using namespace interface::opcode;  // NOLINT: the rows name the opcodes as the interface does
inline constexpr std::optional<interface::EntryKind> None = std::nullopt;
#define QUILLOR_SCENARIO_ACTION_ENTRY(kind, frame, table, field) \
  inline constexpr std::optional<interface::EntryKind> kind = interface::EntryKind::kind;
QUILLOR_ENTRY_KINDS(QUILLOR_SCENARIO_ACTION_ENTRY)
#undef QUILLOR_SCENARIO_ACTION_ENTRY

inline constexpr std::array<ActionRow, kActionCount> kRows = {{
#define QUILLOR_SCENARIO_ACTION_ROW(name, key, maker, entry, opcode, fields) \
  {Action::name, key, ActionMaker::maker, entry, opcode, fields},
    QUILLOR_SCENARIO_ACTIONS(QUILLOR_SCENARIO_ACTION_ROW)
#undef QUILLOR_SCENARIO_ACTION_ROW
}};
static_assert([] {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].action != static_cast<Action>(i)) return false;
  return true;
}(), "the rows of the actions are in the enum's order");
}  // namespace action_rows

[[nodiscard]] constexpr const ActionRow& RowOf(Action a) { return action_rows::kRows[static_cast<std::size_t>(a)]; }

// The key that names the action in a step ("register", "receiveLookahead", ...).
[[nodiscard]] constexpr const char* ActionKey(Action a) { return RowOf(a).key.data(); }
[[nodiscard]] constexpr bool IsManagerRequest(Action a) { return RowOf(a).maker == ActionMaker::ManagerRequest; }
[[nodiscard]] constexpr bool IsProtocolCall(Action a) { return RowOf(a).maker == ActionMaker::ProtocolCall; }
[[nodiscard]] constexpr bool IsMacCall(Action a) { return RowOf(a).maker == ActionMaker::MacCall; }
// The module entry a protocol or MAC call is made to; SystemRequest for the other actions.
[[nodiscard]] constexpr interface::EntryKind EntryOf(Action a) {
  return RowOf(a).entry.value_or(interface::EntryKind::SystemRequest);
}

// The keys of the actions a maker makes, in the rows' order.
[[nodiscard]] std::vector<std::string> ActionKeysOf(std::initializer_list<ActionMaker> makers);
// The fields an action takes beside its key, in its row's order; with `required`, only those it
// cannot do without.
[[nodiscard]] std::vector<std::string> FieldsOf(Action a, bool required = false);

}  // namespace quillor::bench
