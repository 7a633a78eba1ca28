#include "lsp/framing.h"

#include <algorithm>
#include <cctype>

namespace quillor::lsp {

namespace {

constexpr std::string_view kLength = "content-length";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The end of a header block that starts at `from`: the offset just past its blank line, or
// npos. Lines end with CR LF; a lone LF is taken too.
std::size_t HeaderEnd(std::string_view text, std::size_t from, std::size_t& scanned) {
  for (std::size_t i = std::max(from + scanned, from); i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    // A line end directly after a line end (or after CR LF, or at the start) ends the block.
    std::size_t before = i;
    if (before > from && text[before - 1] == '\r') --before;
    if (before == from || text[before - 1] == '\n') return i + 1;
  }
  scanned = text.size() - from;
  return std::string_view::npos;
}

// The first "content-length", in any case, at or after `from`.
std::size_t FindLength(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i + kLength.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < kLength.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == kLength[k]) ++k;
    if (k == kLength.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

void MessageReader::Feed(std::string_view bytes) { buffer_.append(bytes); }

void MessageReader::Compact() {
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

std::optional<Frame> MessageReader::Next() {
  for (;;) {
    const std::size_t have = buffer_.size() - start_;
    switch (state_) {
      case State::Header: {
        if (have == 0) return std::nullopt;
        if (auto frame = Header()) return frame;
        if (state_ == State::Header) return std::nullopt;  // the header is not whole yet
        continue;
      }
      case State::Body: {
        if (have < length_) return std::nullopt;
        Frame frame{buffer_.substr(start_, length_), ""};
        start_ += length_;
        state_ = State::Header;
        Compact();
        return frame;
      }
      case State::Skip: {
        const std::size_t drop = std::min(have, length_);
        start_ += drop;
        length_ -= drop;
        Compact();
        if (length_ > 0) return std::nullopt;
        state_ = State::Header;
        continue;
      }
      case State::Resync: {
        // Read on from the next "Content-Length" (in any case), wherever it stands: the body
        // of a message whose header was not framed ends with no line end before the next.
        const std::size_t found = FindLength(buffer_, start_);
        if (found == std::string::npos) {
          // Keep what may be the start of the field's name.
          start_ = std::max(start_, buffer_.size() >= kLength.size() ? buffer_.size() - (kLength.size() - 1) : start_);
          Compact();
          return std::nullopt;
        }
        start_ = found;
        scanned_ = 0;
        state_ = State::Header;
        continue;
      }
    }
  }
}

std::optional<Frame> MessageReader::Header() {
  const std::string_view text = buffer_;
  const std::size_t end = HeaderEnd(text, start_, scanned_);
  if (end == std::string_view::npos) {
    if (scanned_ <= kMaxHeader) return std::nullopt;
    start_ = buffer_.size();
    scanned_ = 0;
    state_ = State::Resync;
    Compact();
    return Frame{"", "a header of more than " + std::to_string(kMaxHeader) + " bytes without its blank line"};
  }
  const std::string_view block = text.substr(start_, end - start_);
  start_ = end;
  scanned_ = 0;
  if (block.size() > kMaxHeader) {
    state_ = State::Resync;
    return Frame{"", "a header of more than " + std::to_string(kMaxHeader) + " bytes"};
  }
  std::optional<std::size_t> length;
  std::string fault;
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t nl = block.find('\n', at);
    const std::string_view line = Trim(block.substr(at, nl - at));
    at = nl + 1;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fault = "a header line without \":\"";
      continue;
    }
    if (Lower(Trim(line.substr(0, colon))) != kLength) continue;  // Content-Type and others
    const std::string_view value = Trim(line.substr(colon + 1));
    std::size_t n = 0;
    bool number = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9') number = false;
      if (number) n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!number) {
      fault = "a Content-Length that is no number";
      continue;
    }
    length = n;
  }
  if (fault.empty() && !length) fault = "a header without Content-Length";
  if (!fault.empty() && length) {
    // Its body is known by its length: it is skipped, and the next header follows it.
    length_ = *length;
    state_ = State::Skip;
    return Frame{"", fault};
  }
  if (!fault.empty()) {
    state_ = State::Resync;
    return Frame{"", fault};
  }
  if (*length > maxBody_) {
    length_ = *length;
    state_ = State::Skip;
    return Frame{"", "a message of " + std::to_string(*length) + " bytes, more than the " +
                         std::to_string(maxBody_) + " the server takes; it is skipped"};
  }
  length_ = *length;
  state_ = State::Body;
  return std::nullopt;
}

std::string FrameMessage(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace quillor::lsp
