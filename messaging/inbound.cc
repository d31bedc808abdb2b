#include "messaging/inbound.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "common/log.h"
#include "common/text.h"

namespace messaging {
namespace {

namespace json = boost::json;

enum class Field { kNone, kAction, kType, kData, kTypeExisted };

// Folds a key for matching: ASCII letters to lower case, and the two
// non-ASCII letters whose case folds into ASCII (U+017F long s, U+212A
// Kelvin sign) to theirs. Since the field names differ even when folded,
// matching exactly first and then ignoring case comes down to this.
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    size_t len;
    char32_t cp = common::decodeUtf8(key, i, len);
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp - 'A' + 'a');
    } else if (cp == 0x17F) {
      out += 's';
    } else if (cp == 0x212A) {
      out += 'k';
    } else {
      out.append(key.substr(i, len));
    }
    i += len;
  }
  return out;
}

Field fieldFor(std::string_view key) {
  std::string folded = foldKey(key);
  if (folded == "action") return Field::kAction;
  if (folded == "type") return Field::kType;
  if (folded == "data") return Field::kData;
  if (folded == "type_existed") return Field::kTypeExisted;
  return Field::kNone;
}

const char* kindName(json::kind k) {
  switch (k) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Parser events to a Message. The top-level object's members are taken one
// by one, in the order they appear, so a later key overrides an earlier one
// (a whole-document parse would keep a repeated key at its first position).
// Each member's value is built on a value stack, like the library's parser.
class MessageBuilder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  MessageBuilder() { stack_.reset(); }

  Message message;
  std::string error;  // our own text when a handler stopped the parse

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code& ec) {
    if (--depth_ == 0) return true;
    stack_.push_object(n);
    return memberDone(ec);
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::array, ec);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code& ec) {
    --depth_;
    stack_.push_array(n);
    return memberDone(ec);
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1)
      key_.append(s.data(), s.size());
    else
      stack_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      field_ = fieldFor(key_);
      key_.clear();
    } else {
      stack_.push_key(s);
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::string, ec);
    stack_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::string, ec);
    stack_.push_string(s);
    return memberDone(ec);
  }
  bool on_number_part(json::string_view, json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::double_, ec);
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::int64, ec);
    stack_.push_int64(i);
    return memberDone(ec);
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::uint64, ec);
    stack_.push_uint64(u);
    return memberDone(ec);
  }
  bool on_double(double d, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::double_, ec);
    stack_.push_double(d);
    return memberDone(ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    if (depth_ == 0) return topLevel(json::kind::bool_, ec);
    stack_.push_bool(b);
    return memberDone(ec);
  }
  bool on_null(json::error_code& ec) {
    if (depth_ == 0) return true;  // a null document is an empty message
    stack_.push_null();
    return memberDone(ec);
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool topLevel(json::kind k, json::error_code& ec) {
    error = std::string("cannot decode a JSON ") + kindName(k) + " into a message";
    ec = json::error::syntax;
    return false;
  }

  // Called after each complete value; takes it when it is a top-level member's.
  bool memberDone(json::error_code& ec) {
    if (depth_ != 1) return true;
    json::value v = stack_.release();
    stack_.reset();
    Field field = field_;
    field_ = Field::kNone;
    std::string* text = nullptr;
    const char* name = "";
    switch (field) {
      case Field::kNone:
        return true;
      case Field::kData:
        message.Data = std::move(v);
        return true;
      case Field::kAction:
        text = &message.Action, name = "action";
        break;
      case Field::kType:
        text = &message.Type, name = "type";
        break;
      case Field::kTypeExisted:
        text = &message.Type_existed, name = "Type_existed";
        break;
    }
    if (v.is_null()) return true;
    if (!v.is_string()) {
      error = std::string("cannot decode a JSON ") + kindName(v.kind()) +
              " into the text member \"" + name + "\"";
      ec = json::error::syntax;
      return false;
    }
    *text = std::string(v.get_string());
    return true;
  }

  json::value_stack stack_;
  int depth_ = 0;
  std::string key_;
  Field field_ = Field::kNone;
};

// Trims Unicode white space and lowers letters. Only ASCII words are compared
// with the result, and no letter outside ASCII lowers into one of theirs
// (only U+0130 and U+212A lower into ASCII, to i and k), so ASCII lowering
// decides exactly as full Unicode lowering would.
std::string normalized(std::string_view s) {
  return common::lowerAscii(common::trimUnicodeSpace(s));
}

}  // namespace

std::variant<Message, std::string> decodeMessage(std::string_view data) {
  json::parse_options options;
  options.max_depth = 10000;
  // Strings are compared, never echoed: bytes that are not UTF-8 simply
  // match nothing instead of costing the whole message.
  options.allow_invalid_utf8 = true;
  json::basic_parser<MessageBuilder> parser(options);
  json::error_code ec;
  size_t n = parser.write_some(false, data.data(), data.size(), ec);
  if (!ec && n < data.size()) ec = json::error::extra_data;
  if (ec) {
    auto& h = parser.handler();
    if (!h.error.empty()) return h.error;
    return ec.message() + " at offset " + std::to_string(n);
  }
  return std::move(parser.handler().message);
}

void handlePublication(std::string_view data, RunFlags& flags) {
  auto decoded = decodeMessage(data);
  if (auto* err = std::get_if<std::string>(&decoded)) {
    common::plainLog("Error decoding publication message: " + *err);
    return;
  }
  const Message& m = std::get<Message>(decoded);
  if (m.Type == "CONFIRM_RESET") {
    if (m.Data && m.Data->is_string() && m.Data->get_string() == "yes") {
      flags.verifyType.store(1);
      flags.stop.raise(true);
    } else {
      flags.stop.raise(false);
    }
  } else if (m.Type == "COMPUTE_EXISTED") {
    std::string existed = normalized(m.Type_existed);
    if (existed == "true")
      flags.computeTypeExisted.store(true);
    else if (existed == "false")
      flags.computeTypeExisted.store(false);
    if (m.Data && m.Data->is_string()) {
      std::string answer = normalized(std::string_view(m.Data->get_string()));
      if (answer == "true")
        flags.shouldPromptForConfirmation.store(true);
      else if (answer == "false")
        flags.stop.raise(true);
    }
  }
}

}  // namespace messaging
