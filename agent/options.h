// Command-line options. Argument 1 is an option when it starts with '-' (a
// worker token never does), whatever the executable's file name carries. An
// option is handled before the settings are read, and before anything is
// connected or written, and then the process ends.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct OptionContext {
  std::vector<std::string> args;  // positional arguments without the program name
  std::ostream& out;
  std::ostream& err;
};

struct Option {
  std::string_view shortName;  // "-h"; empty when there is none
  std::string_view longName;   // "--help"
  std::string_view summary;    // one line for the usage text
  int (*run)(const OptionContext&);  // returns the exit status
  std::vector<std::string_view> extraArgs = {};  // what may follow the option
};

// Every option the agent knows, in the order the usage text lists them.
const std::vector<Option>& options();

// An option word where the run would take it for a token or an address: argument
// 1 or 2 that is an option's name without its dashes ("did you mean --check?"),
// or an option in position 2 or 3 ("options go first"). The line to print, or
// nullopt when the arguments are the run's.
std::optional<std::string> misplacedOption(const std::vector<std::string>& args);

// A misplaced option (see misplacedOption) is refused with status 2.
// When args[0] starts with '-', handles it and returns the exit status: the
// option's own, or 2 for an unknown option or one given extra arguments.
// nullopt when argument 1 is not an option and the run goes on.
std::optional<int> runOption(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);

std::string usageText();
// Version, commit, build date and the sha256 of `executablePath`.
std::string versionText(const std::string& executablePath);

}  // namespace agent
