/*
 * Writes the calls of a played scenario as mscgen text. Chart first fixes the order of the
 * lifelines, then walks the step results and the trace side by side, drawing a separator per step
 * and an arrow per call, with bands where the interrupt flag changes. Both the lifeline list and
 * the output stream only grow, so a Chart yields its text once; SequenceChart makes a new one for
 * each call.
 */
#include "show/sequence.h"

#include <algorithm>
#include <sstream>

#include "machine/hex.h"
#include "show/graph.h"
#include "show/quote.h"

namespace quillor::show {

using bench::Action;
using bench::ActionKey;
using bench::ModuleState;
using bench::Party;
using bench::Played;
using bench::Scenario;
using bench::ScenarioModule;
using bench::ScenarioStep;
using bench::StatusText;
using bench::StepResult;
using bench::TracedCall;
using bench::VectorView;

namespace {

constexpr const char* kDisabled = "#B35900";      // calls that arrive with interrupts disabled
constexpr const char* kDisabledBand = "#FFE0C0";
constexpr const char* kEnabledBand = "#E4F2E4";
constexpr const char* kInterrupt = "#CC0000";

// Bytes of the machine as plain ASCII: printable characters as themselves, every other byte
// (and the backslash, which mscgen reads in "\n") as \xNN.
std::string Printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Plain char may be signed, and a byte above 0x7F would then compare as negative. After the
    // cast both the range test and the digits work on 0 to 255: a tab becomes \x09, and a UTF-8
    // letter of two bytes gives two such escapes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '\\') {
      out += "\\x" + platform::Hex(b, 2);
    } else {
      out += c;
    }
  }
  return out;
}

// The letter keeps modules and vectors with the same index apart: module 1 is "m1", vector 1 is
// "v1". A party of kind None gives an empty id, which Chart::Text uses to skip the call.
std::string EntityId(const Party& p) {
  std::string out;
  switch (p.kind) {
    case Party::Kind::Manager: return "q";
    case Party::Kind::Vector: out = "v"; break;
    case Party::Kind::Module: out = "m"; break;
    case Party::Kind::None: return out;
  }
  return out += std::to_string(p.index);
}

// The step's separator: its result in a few words.
std::string StepLabel(const Scenario& s, const Played& p, const StepResult& r) {
  const ScenarioStep& st = s.steps.at(r.step);
  std::string out = "[";
  out += std::to_string(r.step);
  out += "] ";
  out += ActionKey(r.action);
  if (r.action == Action::Interrupt) out.append(" ").append(ActionKey(st.inner.front().action));
  // Returns before the module lookup below, as this action is labelled with a service and not a
  // module.
  if (r.action == Action::FailNext) {
    out.append(" ").append(platform::ServiceName(st.service)).append(": the next call of it fails");
    if (!st.note.empty()) out += " - " + Printable(st.note);
    return out;
  }
  out.append(" ").append(Printable(p.moduleNames.at(r.module)));
  // An interrupt step shows where it was aimed and whether it arrived, for example ", during [2]
  // before its step 7: arrived"; its status, if any, is not shown, since the status is the other
  // branch.
  if (r.action == Action::Interrupt) {
    out.append(", during [").append(std::to_string(st.during)).append("] before its step ");
    out += std::to_string(st.beforeStep);
    out += r.delivered.value_or(false) ? ": arrived" : ": did not arrive";
  } else if (r.status) {
    out += ": " + StatusText(*r.status);
  }
  if (r.error) out += ", not played: " + Printable(*r.error);
  if (!st.note.empty()) out += " - " + Printable(st.note);
  return out;
}

std::string CallLabel(const TracedCall& c) {
  std::string out = c.entry;
  if (c.opcodeName) out += " " + *c.opcodeName;
  if (c.result) out += " = " + StatusText(*c.result);
  if (c.unwound) out += ", unwound by a fault";
  if (c.handOver) out += ", handed over";
  // 0xFF is left out to keep the arrow's label short; the text trace prints it.
  if (c.indicateLeft && *c.indicateLeft != 0xFF) out += ", indicate left " + platform::HexNumber(*c.indicateLeft, 2);
  return out;
}

class Chart {
 public:
  // Keeps references only, so the scenario and the run must outlive the chart.
  Chart(const Scenario& s, const Played& p) : s_(s), p_(p) {}

  std::string Text() {
    // Must come first: the width, the entity list and the first and last ids below all read
    // order_.
    Lifelines();
    out_ << "# The calls of a scenario played by quillor run, step by step; mscgen -T svg draws it.\n";
    out_ << "msc {\n";
    // 240 per lifeline but at least 600: two lifelines would give 480 and get 600, four get 960.
    // The explicit template argument is needed because the int literal and the size_t product
    // would not deduce one type.
    out_ << "  width = \"" << std::max<std::size_t>(600, 240 * order_.size()) << "\", arcgradient = \"0\";\n";
    out_ << "  ";
    for (std::size_t i = 0; i < order_.size(); ++i)
      out_ << (i ? ", " : "") << EntityId(order_[i]) << " [label=" << Quote(EntityLabel(order_[i])) << "]";
    out_ << ";\n";
    const std::string first = EntityId(order_.front()), last = EntityId(order_.back());
    out_ << "  " << first << " note " << last
         << " [label=" << Quote("an arrow per call: entry = what it returned; open head: a vector hands the "
                                "caller's frame on; orange: it arrives with interrupts disabled; red: an "
                                "interrupt arrives (double line) and its handling ends (dotted)")
         << "];\n";

    // Starts as enabled, so a run that begins that way opens without a band. It is kept across
    // steps: a change is drawn once, where a call first shows it.
    bool enabled = true;  // the interrupt flag as the last call found it
    bool interrupted = false;  // an interrupt's handling is under way
    std::size_t interrupt = 0;  // its traced call
    auto band = [&](bool now) {
      if (now == enabled) return;
      enabled = now;
      out_ << "  " << first << " abox " << last << " [label="
           << Quote(now ? "interrupts enabled" : "interrupts disabled") << ", textbgcolour=\""
           << (now ? kEnabledBand : kDisabledBand) << "\"" << (now ? "" : std::string(", linecolour=\"") + kDisabled + "\"")
           << "];\n";
    };
    // Draws the end of an interrupt as its arriving call reversed, from callee back to caller. It
    // does nothing when none is under way, so it can be called at every point where one might have
    // ended.
    auto handled = [&]() {
      if (!interrupted) return;
      const TracedCall& c = p_.trace[interrupt];
      out_ << "  " << EntityId(c.to) << " >> " << EntityId(c.from) << " [label=\"interrupt handled\", linecolour=\""
           << kInterrupt << "\", textcolour=\"" << kInterrupt << "\"];\n";
      interrupted = false;
    };

    // One cursor for the whole trace, never reset. The calls must therefore stand in the order of
    // the results: a call whose step matches no result would hold up all that follow it. A step
    // without calls gets just its separator.
    std::size_t next = 0;  // the next call of the trace
    for (const StepResult& r : p_.results) {
      out_ << "  --- [label=" << Quote(StepLabel(s_, p_, r)) << "];\n";
      for (; next < p_.trace.size() && p_.trace[next].step == r.step; ++next) {
        const TracedCall& c = p_.trace[next];
        // The first call outside the interrupt ends it. This is tested before the skip below, so
        // the end is drawn even when that call itself cannot be.
        if (interrupted && !c.inInterrupt) handled();
        // A party without an id has no lifeline, and mscgen could not place an arrow to or from
        // it.
        if (EntityId(c.from).empty() || EntityId(c.to).empty()) continue;
        if (c.interrupt) {
          out_ << "  " << EntityId(c.from) << " :> " << EntityId(c.to) << " [label=\"Interrupt\", linecolour=\""
               << kInterrupt << "\", textcolour=\"" << kInterrupt << "\"];\n";
          interrupted = true;
          interrupt = next;
          // Here the band follows the arrow, so a changed flag appears as part of the handling;
          // for ordinary calls it comes before the arrow.
          band(c.interruptsEnabled);
          continue;
        }
        band(c.interruptsEnabled);
        // Unwound wins over handed over when a call is both; the label still names the two.
        const char* arrow = c.unwound ? " -x " : c.handOver ? " =>> " : " => ";
        out_ << "  " << EntityId(c.from) << arrow << EntityId(c.to) << " [label=" << Quote(CallLabel(c));
        if (!c.interruptsEnabled) out_ << ", linecolour=\"" << kDisabled << "\", textcolour=\"" << kDisabled << "\"";
        out_ << "];\n";
      }
      // Closes an interrupt that no later call of this step has ended, so its dotted arrow stays
      // above the next step's separator.
      handled();
    }
    out_ << "}\n";
    return out_.str();
  }

 private:
  // The manager, then the protocols from the highest level down, then each MAC with its
  // vectors before it: the stack laid on its side, calls down going right. A program that
  // sent requests stands left of the manager.
  void Lifelines() {
    // The program that sends requests, when it sent one, left of the manager.
    if (s_.UsesProgram()) order_.push_back(Module(s_.Program()));
    // Added unconditionally, so order_ is never empty and Text may take its front and back.
    order_.push_back(Party{Party::Kind::Manager, 0});
    std::vector<std::size_t> protocols;
    for (std::size_t i = 0; i < s_.modules.size(); ++i)
      if (!s_.modules[i].IsMac()) protocols.push_back(i);
    // Stable, so protocols of equal level keep the scenario's order; levels 1, 3, 2 come out as 3,
    // 2, 1.
    std::stable_sort(protocols.begin(), protocols.end(),
                     [&](std::size_t a, std::size_t b) { return s_.modules[a].level > s_.modules[b].level; });
    for (const std::size_t i : protocols) order_.push_back(Module(i));

    std::vector<uint16_t> vectors;
    for (const VectorView& v : p_.state.vectors) vectors.push_back(v.index);
    // The final state may lack a vector that took part in a call. Such a vector needs a lifeline
    // too, since mscgen rejects arrows to undeclared entities; the search keeps each from being
    // declared twice.
    for (const TracedCall& c : p_.trace)
      for (const Party& party : {c.from, c.to})
        if (party.kind == Party::Kind::Vector && std::find(vectors.begin(), vectors.end(), party.index) == vectors.end())
          vectors.push_back(party.index);
    std::vector<bool> placed(vectors.size());
    for (std::size_t i = 0; i < s_.modules.size(); ++i) {
      if (!s_.modules[i].IsMac()) continue;
      // A vector without a known MAC compares unequal to every index, as an empty optional equals
      // no number. With module 0 a protocol and module 1 a MAC behind vector 0, the order is q,
      // m0, v0, m1.
      for (std::size_t k = 0; k < vectors.size(); ++k)
        if (MacOf(vectors[k]) == i) {
          order_.push_back(Party{Party::Kind::Vector, vectors[k]});
          placed[k] = true;
        }
      order_.push_back(Module(i));
    }
    // Vectors that matched no MAC go to the right end, so that none is lost.
    for (std::size_t k = 0; k < vectors.size(); ++k)
      if (!placed[k]) order_.push_back(Party{Party::Kind::Vector, vectors[k]});
  }

  static Party Module(std::size_t i) { return Party{Party::Kind::Module, static_cast<uint16_t>(i)}; }

  // Looks in the final state alone, so a vector known just from the trace has no MAC here.
  [[nodiscard]] std::optional<std::size_t> MacOf(uint16_t vector) const {
    for (const VectorView& v : p_.state.vectors)
      if (v.index == vector && v.macSlot) return p_.ModuleOfSlot(*v.macSlot);
    return std::nullopt;
  }

  [[nodiscard]] std::string EntityLabel(const Party& party) const {
    if (party.kind == Party::Kind::Vector) {
      const auto mac = MacOf(party.index);
      return p_.Name(party) + (mac ? "\nfor " + Printable(p_.moduleNames.at(*mac)) : std::string());
    }
    if (party.kind != Party::Kind::Module) return p_.Name(party);
    // Decided before the lookup in s_.modules, so the program gets neither a level nor the MAC
    // mark.
    if (party.index == s_.Program()) return p_.Name(party) + "\nprogram";
    const ScenarioModule& m = s_.modules.at(party.index);
    std::string label = Printable(p_.Name(party)) + "\n" + (m.IsMac() ? std::string("MAC") : "level " + std::to_string(m.level));
    // The state may list fewer modules than the scenario; a module beyond its end gets no mark.
    const ModuleState* st = party.index < p_.state.modules.size() ? &p_.state.modules[party.index] : nullptr;
    // A module that was never loaded is not called discarded; it must have been loaded and then
    // not installed.
    if (st && st->loaded && !st->installed) label += ", discarded";
    return label;
  }

  const Scenario& s_;
  const Played& p_;
  // The lifelines from left to right.
  std::vector<Party> order_;
  std::ostringstream out_;
};

}  // namespace

std::string SequenceChart(const Scenario& s, const Played& p) { return Chart(s, p).Text(); }

}  // namespace quillor::show
