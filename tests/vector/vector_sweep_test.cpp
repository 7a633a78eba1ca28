// The MAC's indications arriving at every step of every downward entry of a vector and of a
// client's Bind. Each entry is run once to count its steps; then once for each step k with
// the MAC's interrupt arriving before step k, where the MAC either indicates a frame or
// delivers an interrupt status, ends the indications and delivers a status to everyone.
//
// The shared data changes only in indivisible steps, so every run must end as if the
// interrupt had come between two of the entry's changes of shared data: a small model of the
// vector gives the outcome for each such place (the clients and their filters and flags, the
// indication-off count, whom each indication reached and what the MAC got back, what the
// entry passed on to the MAC and what the protocol got), and the run's outcome must be one
// of them; the interrupt at the first step gives the first, at the last step the last. No
// step number is written down: they are counted in each run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "interface/records.h"
#include "modules/network_module.h"
#include "support/bound_vector.h"
#include "vector/vector_records.h"

namespace quillor {
namespace {

using interface::EntryKind;
using modules::ModuleCall;
using modules::ModuleDescription;
using platform::FarPtr;
using platform::Machine;
using testing::BindingProtocol;
using testing::BoundVector;
using vector::VectorClient;
using vector::VectorRecord;

// Clients A, B and C are bound (InterfaceFlags 2, 3, 4); D binds in the Bind cases.
constexpr std::size_t A = 0, B = 1, C = 2, D = 3;
constexpr std::size_t kProtocols = 4;
constexpr uint16_t kStranger = 99;

constexpr uint16_t kFrameNotRecognized = 3, kForwardFrame = 5;
constexpr uint16_t kOpenAdapter = 4, kResetMac = 6, kSetPacketFilter = 7, kRequestInterrupt = 12;
constexpr uint16_t kInterruptStatus = 4, kOtherStatus = 2;

std::size_t At(EntryKind e) { return static_cast<std::size_t>(e); }

// What the modules answer. A does not recognize a frame and asks for indications off, B
// forwards it, C and D take it; each answers a status with a value of its own, A asking for
// indications off there too.
constexpr std::array<uint16_t, kProtocols> kFrameAnswer = {kFrameNotRecognized, kForwardFrame, 0, 0};
constexpr std::array<bool, kProtocols> kFrameOff = {true, false, false, false};
constexpr std::array<uint16_t, kProtocols> kStatusAnswer = {0x11, 0x12, 0x13, 0x14};
constexpr std::array<bool, kProtocols> kStatusOff = {true, false, false, false};
constexpr std::array<uint32_t, kProtocols> kInterfaceFlags = {2, 3, 4, 1};
constexpr uint16_t kMacIndicationOn = 0x24, kMacIndicationOff = 0x25;
constexpr uint16_t kMacOther = 0x26;  // TransmitChain, TransferData, ReceiveRelease

// ---- the model ------------------------------------------------------------------------------

struct ModelClient {
  std::size_t who = 0;
  uint16_t filter = 0;
  uint8_t indicated = 0;
  uint8_t interruptRequested = 0;
  bool consistent = true;  // its table and data segment are those of the module with its ID
  bool operator==(const ModelClient&) const = default;
};

struct Model {
  std::vector<ModelClient> clients;  // in table order
  uint16_t count = 0;
  bool operator==(const Model&) const = default;
};

// One indication the MAC made in its interrupt: whom it reached, in order, what the MAC got
// back, and its indicate byte afterwards (for the calls that carry one).
struct Indication {
  std::vector<std::size_t> reached;
  uint16_t result = 0;
  uint8_t macByte = 0;
  bool operator==(const Indication&) const = default;
};

struct Outcome {
  Model state;
  std::vector<Indication> interrupt;
  std::vector<EntryKind> macCalls;  // what the entry passed on to the MAC
  uint16_t status = 0;          // what the caller got
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& o) {
  std::ostringstream s;
  s << "clients";
  for (const ModelClient& c : o.state.clients)
    s << " [" << (c.who < kProtocols ? "ABCD"[c.who] : '?') << " filter " << c.filter << " ind " << int{c.indicated} << " irq "
      << int{c.interruptRequested} << (c.consistent ? "" : " INCONSISTENT") << "]";
  s << "; count " << o.state.count << "; interrupt";
  for (const Indication& i : o.interrupt) {
    s << " {";
    for (std::size_t w : i.reached) s << "ABCD"[w];
    s << " -> " << i.result << ", byte " << int{i.macByte} << "}";
  }
  s << "; MAC got";
  for (EntryKind e : o.macCalls) s << " " << interface::EntryName(e);
  s << "; status " << o.status;
  return s.str();
}

// The kinds of interrupt: the indications the MAC makes in it.
enum class Kind { Frame, Statuses };

ModelClient* Find(Model& s, std::size_t who) {
  for (ModelClient& c : s.clients)
    if (c.who == who) return &c;
  return nullptr;
}

Indication ModelFrame(Model& s) {
  Indication i;
  i.result = 0xFF;
  for (ModelClient& c : s.clients) {
    if (c.filter == 0) continue;
    i.reached.push_back(c.who);
    c.indicated = 1;
    if (kFrameOff[c.who]) ++s.count;
    i.result = kFrameAnswer[c.who];
    if (i.result != kFrameNotRecognized && i.result != kForwardFrame) break;
  }
  i.macByte = s.count != 0 ? 0x00 : 0xFF;
  return i;
}

Indication ModelStatus(Model& s, uint16_t opcode) {
  Indication i;
  for (std::size_t k = 0; k < s.clients.size(); ++k) {
    ModelClient& c = s.clients[k];
    if (opcode == kInterruptStatus) {
      if (c.interruptRequested == 0) continue;
      c.interruptRequested = 0;
    }
    i.reached.push_back(c.who);
    c.indicated = 1;
    if (kStatusOff[c.who]) ++s.count;
    if (k + 1 == s.clients.size()) i.result = kStatusAnswer[c.who];
  }
  i.macByte = s.count != 0 ? 0x00 : 0xFF;
  return i;
}

Indication ModelComplete(Model& s) {
  Indication i;
  for (ModelClient& c : s.clients) {
    if (c.indicated == 0 && c.interruptRequested == 0) continue;
    i.reached.push_back(c.who);
    c.indicated = c.interruptRequested = 0;
  }
  return i;
}

std::vector<Indication> ModelInterrupt(Model& s, Kind kind) {
  if (kind == Kind::Frame) return {ModelFrame(s)};
  std::vector<Indication> out;
  out.push_back(ModelStatus(s, kInterruptStatus));
  out.push_back(ModelComplete(s));
  out.push_back(ModelStatus(s, kOtherStatus));
  return out;
}

// One change of shared data that an entry makes in a single indivisible step, or what it
// does with the MAC and the caller, which the interrupt cannot change.
using Op = std::function<void(Model&, Outcome&)>;

Op StoreFilter(std::size_t who, uint16_t filter) {
  return [=](Model& s, Outcome&) { Find(s, who)->filter = filter; };
}
Op MacGets(EntryKind e, uint16_t status) {
  return [=](Model&, Outcome& o) { o.macCalls.push_back(e), o.status = status; };
}
Op Returns(uint16_t status) {
  return [=](Model&, Outcome& o) { o.status = status; };
}
Op MarkInterruptRequested(std::size_t who) {
  return [=](Model& s, Outcome&) { Find(s, who)->interruptRequested = 1; };
}
Op ClearCount() {
  return [](Model& s, Outcome&) { s.count = 0; };
}
// IndicationOff and IndicationOn: the count changes with interrupts disabled, and the MAC is
// told when it goes from 0 to 1, or from 1 to 0.
Op CountOff() {
  return [](Model& s, Outcome& o) {
    ++s.count;
    if (s.count == 1) o.macCalls.push_back(EntryKind::IndicationOff), o.status = kMacIndicationOff;
  };
}
Op CountOn() {
  return [](Model& s, Outcome& o) {
    --s.count;
    if (s.count == 0) o.macCalls.push_back(EntryKind::IndicationOn), o.status = kMacIndicationOn;
  };
}
// VectorBind: the new client goes in after every client whose InterfaceFlags is not greater.
Op Insert(std::size_t who, uint32_t flags) {
  return [=](Model& s, Outcome&) {
    std::size_t p = 0;
    while (p < s.clients.size() && kInterfaceFlags[s.clients[p].who] <= flags) ++p;
    s.clients.insert(s.clients.begin() + static_cast<std::ptrdiff_t>(p), ModelClient{who});
  };
}

// ---- the stack ----------------------------------------------------------------------------

ModuleDescription SweepMac() {
  ModuleDescription mac = modules::Mac("KESTREL");
  mac.answers.dispatch[At(EntryKind::IndicationOn)] = kMacIndicationOn;
  mac.answers.dispatch[At(EntryKind::IndicationOff)] = kMacIndicationOff;
  mac.answers.dispatch[At(EntryKind::TransmitChain)] = kMacOther;
  mac.answers.dispatch[At(EntryKind::TransferData)] = kMacOther;
  mac.answers.dispatch[At(EntryKind::ReceiveRelease)] = kMacOther;
  return mac;
}

std::vector<ModuleDescription> SweepProtocols() {
  std::vector<ModuleDescription> out;
  const char* names[] = {"ALDER", "BRACKEN", "CLOVER", "DAPHNE"};
  for (std::size_t i = 0; i < kProtocols; ++i) {
    ModuleDescription p = BindingProtocol(names[i], kInterfaceFlags[i]);
    p.answers.dispatch[At(EntryKind::ReceiveLookahead)] = kFrameAnswer[i];
    p.answers.leaveIndicateZero[At(EntryKind::ReceiveLookahead)] = kFrameOff[i];
    p.answers.dispatch[At(EntryKind::Status)] = kStatusAnswer[i];
    p.answers.leaveIndicateZero[At(EntryKind::Status)] = kStatusOff[i];
    out.push_back(std::move(p));
  }
  return out;
}

struct SweepCase {
  const char* name;
  std::function<void(BoundVector&)> prepare;  // from the common start to the case's start
  std::function<uint16_t(BoundVector&)> run;  // the entry, as its caller makes it
  std::vector<Op> ops;
};

class Sweep {
 public:
  Sweep() {
    // The common start, made through the vector: A's filter 4, B's 1, C's 0; A has asked for
    // an interrupt status; C was given a frame before (marked by hand).
    s_.SetFilter(A, 4);
    s_.SetFilter(B, 1);
    s_.Request(A, kRequestInterrupt, 0);
    s_.ClientOf(C).Set(m_, VectorClient::indicated, 1);
    s_.ClearCalls();
    common_ = Snapshot();
    s_.Mac().OnInterrupt([this](Machine&) { Interrupt(); });
  }

  // Sweeps case c with interrupts of the kind given; false after the first run that fails.
  bool Run(const SweepCase& c, Kind kind) {
    kind_ = kind;
    Restore(common_);
    if (c.prepare) c.prepare(s_);
    s_.ClearCalls();
    const std::vector<std::vector<uint8_t>> start = Snapshot();
    const Model model = ReadModel();
    std::vector<Outcome> outcomes;
    for (std::size_t at = 0; at <= c.ops.size(); ++at) {
      Outcome o;
      o.state = model;
      for (std::size_t j = 0; j < c.ops.size(); ++j) {
        if (j == at) o.interrupt = ModelInterrupt(o.state, kind);
        c.ops[j](o.state, o);
      }
      if (at == c.ops.size()) o.interrupt = ModelInterrupt(o.state, kind);
      outcomes.push_back(o);
    }

    // Once without an interrupt, to count the steps.
    Restore(start);
    uint64_t before = m_.Steps();
    c.run(s_);
    const uint64_t steps = m_.Steps() - before;
    if (steps == 0) {
      ADD_FAILURE() << "the entry made no step";
      return false;
    }

    for (uint64_t k = 1; k <= steps; ++k) {
      SCOPED_TRACE(::testing::Message() << "interrupt before step " << k << " of " << steps);
      Restore(start);
      indications_.clear();
      const uint32_t delivered = m_.InterruptsDelivered();
      const uint16_t sp = m_.cpu().sp;
      m_.ArmInterrupt(m_.Steps() + k, s_.Mac().InterruptEntry());
      Outcome seen;
      seen.status = c.run(s_);
      m_.DisarmInterrupt();
      EXPECT_EQ(m_.InterruptsDelivered(), delivered + 1);
      EXPECT_EQ(m_.cpu().sp, sp);
      EXPECT_TRUE(m_.cpu().interruptFlag);
      seen.state = ReadModel();
      seen.interrupt = Seen();
      for (const ModuleCall& call : s_.Mac().Calls())
        if (call.entry != EntryKind::SystemRequest) seen.macCalls.push_back(call.entry);
      CheckIndicateBytes();

      bool matches = false;
      for (const Outcome& o : outcomes) matches = matches || o == seen;
      EXPECT_TRUE(matches) << "seen:     " << Describe(seen) << "\npossible: "
                           << [&] {
                                std::string all;
                                for (const Outcome& o : outcomes) all += Describe(o) + "\n          ";
                                return all;
                              }();
      if (k == 1) {
        EXPECT_EQ(seen, outcomes.front()) << Describe(seen);
      }
      if (k == steps) {
        EXPECT_EQ(seen, outcomes.back()) << Describe(seen);
      }
      if (::testing::Test::HasFailure()) return false;
    }
    return true;
  }

 private:
  // The MAC's interrupt handling: the indications of the kind swept, each with its own
  // indicate byte set to 0xFF first; what each reached is told apart by the steps.
  void Interrupt() {
    auto record = [&](auto indicate, bool hasByte) {
      Span span;
      span.from = m_.Steps();
      span.result = indicate();
      span.to = m_.Steps();
      span.macByte = hasByte ? s_.MacIndicate() : uint8_t{0};
      indications_.push_back(span);
    };
    if (kind_ == Kind::Frame) {
      record([&] { return s_.Lookahead(); }, true);
      return;
    }
    record([&] { return s_.StatusIndication(kInterruptStatus); }, true);
    record([&] { return s_.IndicationComplete(); }, false);
    record([&] { return s_.StatusIndication(kOtherStatus); }, true);
  }

  struct Span {
    uint64_t from = 0, to = 0;
    uint16_t result = 0;
    uint8_t macByte = 0;
  };

  std::vector<Indication> Seen() {
    std::vector<Indication> out;
    for (const Span& span : indications_) {
      Indication i;
      i.result = span.result;
      i.macByte = span.macByte;
      std::vector<std::pair<uint64_t, std::size_t>> calls;
      for (std::size_t w = 0; w < kProtocols; ++w)
        for (const ModuleCall& call : s_.Proto(w).Calls())
          if (call.entry != EntryKind::SystemRequest && call.step >= span.from && call.step < span.to)
            calls.emplace_back(call.step, w);
      std::sort(calls.begin(), calls.end());
      for (const auto& [step, w] : calls) i.reached.push_back(w);
      out.push_back(i);
    }
    return out;
  }

  // Every client offered an indication was given a byte of the vector's own on the stack,
  // never the MAC's, holding 0xFF when the client got it.
  void CheckIndicateBytes() {
    for (std::size_t w = 0; w < kProtocols; ++w) {
      for (const ModuleCall& call : s_.Proto(w).Calls()) {
        const auto at = interface::IndicateOffset(call.entry);
        if (!at) continue;
        const FarPtr own = call.Far(*at);
        EXPECT_EQ(own.selector, m_.cpu().ss);
        EXPECT_NE(own, s_.Mac().IndicateByte());
        EXPECT_EQ(call.indicateByte, std::optional<uint8_t>{0xFF});
      }
    }
  }

  Model ReadModel() {
    Model out;
    const auto record = s_.Record();
    out.count = record.Get(m_, VectorRecord::indicationOffCount);
    const uint16_t n = record.Get(m_, VectorRecord::clientCount);
    for (uint16_t k = 0; k < n && k < vector::kMaxClients; ++k) {
      const auto c = s_.Client(k);
      ModelClient mc;
      const uint16_t id = c.Get(m_, VectorClient::moduleId);
      mc.who = static_cast<std::size_t>(id - BoundVector::Id(0));
      mc.filter = c.Get(m_, VectorClient::packetFilter);
      mc.indicated = c.Get(m_, VectorClient::indicated);
      mc.interruptRequested = c.Get(m_, VectorClient::interruptRequested);
      mc.consistent = mc.who < kProtocols &&
                      c.Get(m_, VectorClient::lowerDispatch) == s_.Proto(mc.who).LowerDispatchTable() &&
                      c.Get(m_, VectorClient::dataSegment) == s_.Proto(mc.who).DataSelector();
      out.clients.push_back(mc);
    }
    return out;
  }

  // The vector record and the data segments of all modules.
  std::vector<std::vector<uint8_t>> Snapshot() {
    std::vector<std::vector<uint8_t>> out;
    out.push_back(s_.bench.Bytes(s_.Record().ptr, VectorRecord::kSize));
    for (auto& mod : s_.bench.modules) out.push_back(s_.bench.Bytes(mod->Data().ptr, mod->DataSize()));
    return out;
  }
  void Restore(const std::vector<std::vector<uint8_t>>& snap) {
    m_.WriteBlock(s_.Record().ptr, snap[0].data(), VectorRecord::kSize);
    for (std::size_t i = 0; i < s_.bench.modules.size(); ++i)
      m_.WriteBlock(s_.bench.modules[i]->Data().ptr, snap[i + 1].data(),
                    static_cast<uint16_t>(snap[i + 1].size()));
    s_.ClearCalls();
  }

  BoundVector s_{SweepMac(), SweepProtocols(), 3};
  Machine& m_ = s_.m;
  std::vector<std::vector<uint8_t>> common_;
  Kind kind_ = Kind::Frame;
  std::vector<Span> indications_;
};

// The MAC's service words, written as the MAC keeps them.
void SetMacServiceWords(BoundVector& s, uint16_t serviceFlags, uint16_t macStatus) {
  const auto mac = s.Mac().Data();
  mac.Sub(modules::ModuleData::serviceCharacteristics)
      .Set(s.m, interface::ServiceCharacteristics::serviceFlags, serviceFlags);
  mac.Sub(modules::ModuleData::serviceStatus).Set(s.m, interface::ServiceStatus::macStatus, macStatus);
}

std::vector<SweepCase> Cases() {
  auto request = [](std::size_t who, uint16_t opcode, uint16_t param1) {
    return [=](BoundVector& s) { return s.Request(who, opcode, param1).status; };
  };
  auto macAnswers = [](uint16_t status) {
    return [=](BoundVector& s) { s.Mac().answers().dispatch[At(EntryKind::Request)] = status; };
  };
  auto indication = [](std::size_t who, EntryKind e) {
    return [=](BoundVector& s) { return s.Proto(who).CallLower(s.m, e).status; };
  };
  auto offs = [](std::size_t who, int n) {
    return [=](BoundVector& s) {
      for (int i = 0; i < n; ++i) s.Proto(who).CallLower(s.m, EntryKind::IndicationOff);
    };
  };
  auto bind = [](uint32_t flags) {
    return std::function<void(BoundVector&)>([=](BoundVector& s) {
      s.Proto(D).Data().Sub(modules::ModuleData::lowerDispatch)
          .Set(s.m, interface::LowerDispatch::InterfaceFlags, flags);
    });
  };
  const uint16_t kQueued = 2, kRefused = 0x31;
  return {
      {"SetPacketFilter: B asks 0x10", macAnswers(0), request(B, kSetPacketFilter, 0x10),
       {StoreFilter(B, 0x10), MacGets(EntryKind::Request, 0)}},
      {"SetPacketFilter: B asks 0", macAnswers(0), request(B, kSetPacketFilter, 0),
       {StoreFilter(B, 0), MacGets(EntryKind::Request, 0)}},
      {"SetPacketFilter: C asks 2, refused", macAnswers(kRefused), request(C, kSetPacketFilter, 2),
       {StoreFilter(C, 2), MacGets(EntryKind::Request, kRefused), StoreFilter(C, 0)}},
      {"SetPacketFilter: C asks 2, queued", macAnswers(kQueued), request(C, kSetPacketFilter, 2),
       {StoreFilter(C, 2), MacGets(EntryKind::Request, kQueued)}},
      {"RequestInterrupt from B", macAnswers(0), request(B, kRequestInterrupt, 0),
       {MarkInterruptRequested(B), MacGets(EntryKind::Request, 0)}},
      {"RequestInterrupt from a stranger", macAnswers(0),
       [](BoundVector& s) { return s.RequestAs(B, kStranger, kRequestInterrupt, 0).status; },
       {Returns(7)}},
      {"ResetMac with the count at 2",
       [=](BoundVector& s) { macAnswers(0)(s), offs(A, 1)(s), offs(B, 1)(s); },
       request(C, kResetMac, 0), {ClearCount(), MacGets(EntryKind::Request, 0)}},
      {"OpenAdapter passed on", macAnswers(0), request(A, kOpenAdapter, 0),
       {MacGets(EntryKind::Request, 0)}},
      {"OpenAdapter to a MAC that is open", [](BoundVector& s) { SetMacServiceWords(s, 0x0800, 0x0010); },
       request(A, kOpenAdapter, 0), {Returns(0)}},
      {"OpenAdapter to a MAC that does not offer it", [](BoundVector& s) { SetMacServiceWords(s, 0, 0); },
       request(A, kOpenAdapter, 0), {Returns(9)}},
      {"another request", macAnswers(0x0042), request(C, 5, 0x1234), {MacGets(EntryKind::Request, 0x0042)}},
      {"TransmitChain", nullptr,
       [](BoundVector& s) {
         return s.Proto(B).CallLower(s.m, EntryKind::TransmitChain, BoundVector::Id(B), uint16_t{1},
                                     FarPtr{0x10, s.Proto(B).DataSelector()}).status;
       },
       {MacGets(EntryKind::TransmitChain, kMacOther)}},
      {"TransferData", nullptr,
       [](BoundVector& s) {
         const uint16_t ds = s.Proto(A).DataSelector();
         return s.Proto(A).CallLower(s.m, EntryKind::TransferData, FarPtr{0x20, ds}, uint16_t{14},
                                     FarPtr{0x10, ds}).status;
       },
       {MacGets(EntryKind::TransferData, kMacOther)}},
      {"ReceiveRelease", nullptr,
       [](BoundVector& s) { return s.Proto(C).CallLower(s.m, EntryKind::ReceiveRelease, uint16_t{3}).status; },
       {MacGets(EntryKind::ReceiveRelease, kMacOther)}},
      {"IndicationOff from 0", nullptr, indication(B, EntryKind::IndicationOff), {CountOff()}},
      {"IndicationOff from 1", offs(C, 1), indication(B, EntryKind::IndicationOff), {CountOff()}},
      {"IndicationOn from 1", offs(C, 1), indication(C, EntryKind::IndicationOn), {CountOn()}},
      {"IndicationOn from 2", offs(C, 2), indication(C, EntryKind::IndicationOn), {CountOn()}},
      {"IndicationOn at 0", nullptr, indication(A, EntryKind::IndicationOn), {CountOn()}},
      {"D binds first", bind(1), [](BoundVector& s) { return s.Bind(D); }, {Insert(D, 1)}},
      {"D binds between B and C", bind(3), [](BoundVector& s) { return s.Bind(D); },
       {Insert(D, 3)}},
  };
}

TEST(InterruptSweep, AFrameArrivingBeforeEveryStepOfEachDownwardEntryAndOfABind) {
  Sweep sweep;
  for (const SweepCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (!sweep.Run(c, Kind::Frame)) return;
  }
}

TEST(InterruptSweep, StatusesAndIndicationCompleteArrivingBeforeEveryStep) {
  Sweep sweep;
  for (const SweepCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (!sweep.Run(c, Kind::Statuses)) return;
  }
}

}  // namespace
}  // namespace quillor
