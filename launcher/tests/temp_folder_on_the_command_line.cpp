// These programs hand the launcher names in the temporary folder on its
// command line: a folder that no quoting there can carry whole is refused
// before the first test, with the reason, by the launcher's own rule.

#include <string>

#include "launcher/command_tail.h"
#include "testing/temp_path.h"

namespace {

std::string refusalForTheCommandLine(const std::string& folder) {
  if (launcher::carriedWhole(folder)) return "";
  return "The temporary folder \"" + folder +
         "\" (TMPDIR) holds single and double quotes so that no quoting on the launcher's "
         "command line gives a name in it back whole (the launcher's split keeps quotes in a "
         "word and knows no escape), so the tests cannot use it. Pick a temporary folder "
         "without both kinds of quote, e.g. TMPDIR=/tmp.\n";
}

const bool refusing = testing_support::addFolderCheck(refusalForTheCommandLine);

}  // namespace
