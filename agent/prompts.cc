#include "agent/prompts.h"

#include <string_view>

#include "agent/texts.h"
#include "common/text.h"

namespace agent {
namespace {

using namespace texts;

void write(Console& console, std::string_view text) {
  console.out << text;
  console.out.flush();
}

// Asks `question` and reads one answer (or takes `preset`), trimmed of white
// space (a CR of a CR LF line end included). Returns false with the fatal line
// in `fatal`.
bool ask(Console& console, std::string_view question, const std::optional<std::string>& preset,
         std::string& answer, std::string& fatal) {
  write(console, question);
  std::string line, error;
  if (preset) {
    answer = common::trimUnicodeSpace(*preset);
    return true;
  }
  if (!console.in.readLine(line, error)) {
    fatal = std::string(kReadFailedPrefix) + error;
    return false;
  }
  // An over-long line is never a valid answer, whatever white space it holds.
  answer = console.in.lastLineTooLong() ? line : std::string(common::trimUnicodeSpace(line));
  return true;
}

}  // namespace

common::Status promptUserConfirmation(Console& console) {
  std::string answer, fatal;
  if (!ask(console, kResetQuestion, console.resetAnswer, answer, fatal))
    return common::Status::failure(fatal);
  if (answer.empty()) answer = "no";
  // Only "yes" is looked for, and no letter outside ASCII lowers into an
  // ASCII y, e or s, so ASCII lowering decides as Unicode lowering would.
  write(console, common::lowerAscii(answer) == "yes" ? kResetChosen : kResetDeclined);
  return {};
}

common::Status promptComputeType(Console& console, messaging::RunFlags& flags) {
  for (;;) {
    std::string answer, fatal;
    if (!ask(console, kComputeQuestion, console.computeAnswer, answer, fatal))
      return common::Status::failure(fatal);
    if (answer.size() == 1 && answer[0] >= '1' && answer[0] <= '3') {
      int choice = answer[0] - '0';
      flags.computeType.store(choice);
      write(console, kComputeEchoes[choice - 1]);
      return {};
    }
    write(console, kInvalidSelection);
  }
}

}  // namespace agent
