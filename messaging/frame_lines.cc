#include "messaging/frame_lines.h"

namespace messaging {
namespace {

// A server batches a handful of replies in a frame; thousands are a broken or
// hostile peer, refused before they cost memory.
constexpr size_t kMaxLinesPerFrame = 1024;
// Lines read ahead while a handler runs.
constexpr size_t kReadAheadLines = 256;

}  // namespace

void FrameLines::clear() {
  lines_.clear();
  endAfterLines_.reset();
}

bool FrameLines::add(std::string_view frame) {
  std::vector<std::string_view> parts = splitFrame(frame);
  if (parts.size() > kMaxLinesPerFrame) return false;
  for (std::string_view part : parts) lines_.emplace_back(part);
  return true;
}

void FrameLines::end(std::shared_ptr<Transport> session, Disconnect end) {
  if (host_.handlerOut() || !lines_.empty()) {
    endAfterLines_.emplace(std::move(session), std::move(end));
    return;
  }
  host_.handleEnd(session, end);
}

bool FrameLines::isPublication(const Reply& r) const {
  return r.id == 0 && !r.ping && r.push && r.push->kind == PushKind::kPublication &&
         host_.connected();
}

void FrameLines::process() {
  while (!host_.handlerOut() && !lines_.empty() && host_.session()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    std::optional<Reply> reply = decodeReply(line);
    if (!reply) return host_.handleMalformed();
    if (!isPublication(*reply)) {
      host_.handleReply(*reply);
      continue;
    }
    // The run ends at the first line of another kind, which stays.
    std::vector<Push> run{std::move(*reply->push)};
    while (!lines_.empty()) {
      std::optional<Reply> next = decodeReply(lines_.front());
      if (!next || !isPublication(*next)) break;
      lines_.pop_front();
      run.push_back(std::move(*next->push));
    }
    host_.deliverPublications(run);
  }
  if (!host_.handlerOut() && lines_.empty() && endAfterLines_) {
    auto [session, end] = std::move(*endAfterLines_);
    endAfterLines_.reset();
    host_.handleEnd(session, end);
    return;
  }
  size_t room = host_.handlerOut() ? kReadAheadLines : 1;
  Transport* session = host_.session();
  if (session && lines_.size() < room && !session->reading()) session->readNext();
}

}  // namespace messaging
