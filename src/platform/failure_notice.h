// A message for the person at the screen when the program cannot go on:
// standard error is shown nowhere for a program started from the desktop.
#pragma once

#include <string>

namespace tw::platform {

struct FailureNotice {
  std::string title;    // the dialog's title
  std::string heading;  // one line: what happened
  std::string text;     // what to do, then the details
};

// Shows the notice in a dialog of the system's and returns once the person
// has closed it. Does nothing where no display can be opened.
void show_failure_notice(const FailureNotice& notice);

}  // namespace tw::platform
