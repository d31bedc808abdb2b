// The current session's lines between the socket and their handling. Frames
// are split into lines and handled in order; while a synchronous handler is
// out, handling pauses and frames are read ahead (up to a bound), so that what
// arrives meanwhile crosses in the next hand-off. Otherwise the next frame is
// read once every line is handled. The session's end is handled after the
// lines read before it. Used on the client's I/O thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messaging/protocol.h"
#include "messaging/transport.h"

namespace messaging {

class FrameLines {
 public:
  // What the lines need from their client.
  class Host {
   public:
    virtual Transport* session() = 0;  // the current session, or null
    virtual bool handlerOut() const = 0;  // a synchronous handler runs: hold the lines
    virtual bool connected() const = 0;
    // Every line but publications.
    virtual void handleReply(const Reply& reply) = 0;
    // A publication and those right behind it among the lines read.
    virtual void deliverPublications(const std::vector<Push>& run) = 0;
    // A line that is not a reply, or a frame of too many lines.
    virtual void handleMalformed() = 0;
    virtual void handleEnd(const std::shared_ptr<Transport>& session, const Disconnect& end) = 0;

   protected:
    ~Host() = default;
  };

  explicit FrameLines(Host& host) : host_(host) {}

  // Forgets the lines and the end of the session that is gone.
  void clear();
  // Queues the frame's lines; false, queuing none, when a frame holds more
  // lines than a server batches (then handleMalformed is the caller's to call).
  bool add(std::string_view frame);
  // The session ended: handled now, or after the lines read ahead of it.
  void end(std::shared_ptr<Transport> session, Disconnect end);
  // Handles what may be handled now, then reads on when there is room.
  void process();

 private:
  bool isPublication(const Reply& r) const;

  Host& host_;
  std::deque<std::string> lines_;
  std::optional<std::pair<std::shared_ptr<Transport>, Disconnect>> endAfterLines_;
};

}  // namespace messaging
