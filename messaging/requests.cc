#include "messaging/requests.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "messaging/texts.h"

namespace messaging {

std::string CommandError::text() const {
  switch (kind) {
    case kTimeout:
      return std::string(texts::kTimeout);
    case kDisconnected:
    case kNotSent:
      return std::string(texts::kClientDisconnected);
    case kWrite:
      return std::string(texts::kWriteFailed);
    case kServer:
      return server.text();
  }
  return {};
}

common::Status commandOutcome(const Reply* reply, const CommandError* error) {
  if (error) return common::Status::failure(error->text());
  if (reply->error) return common::Status::failure(reply->error->text());
  return {};
}

void Requests::written(uint32_t id, bool ok) {
  if (!ok) {
    if (std::optional<ReplyCallback> cb = table_.take(id)) {
      CommandError e{CommandError::kWrite, {}};
      (*cb)(nullptr, &e);
    }
    return;
  }
  // The reply timeout starts here, not in add(), so time spent before the write is not counted
  // against the server.
  table_.expireAfter(io_, id, replyTimeout_, [](ReplyCallback cb) {
    CommandError e{CommandError::kTimeout, {}};
    cb(nullptr, &e);
  });
}

bool Requests::answer(const Reply& reply) {
  std::optional<ReplyCallback> cb = table_.take(reply.id);
  if (!cb) return false;
  (*cb)(&reply, nullptr);
  return true;
}

void Requests::failAll() {
  for (ReplyCallback& cb : table_.takeAll()) {
    boost::asio::post(io_, [cb = std::move(cb)] {
      CommandError e{CommandError::kDisconnected, {}};
      cb(nullptr, &e);
    });
  }
}

}  // namespace messaging
