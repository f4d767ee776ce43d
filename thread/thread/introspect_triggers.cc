// Dump triggers and the watchdog.

#include "thread/thread/introspect.h"

namespace thread {

// Nothing to install yet: the dump signal and the watchdog come with the fiber reports.
void InstallFiberDiagnosticsFromEnvironment() {}

}  // namespace thread
