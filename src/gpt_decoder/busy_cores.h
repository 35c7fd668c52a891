// How many of this process's cores other processes keep busy: teams of two
// processes on the same cores wait at every barrier for workers the other's
// hold off the cores (two syntheses at once took 2.5 times as long with two
// stages each as with one), so the compute turns run a second stage only on
// cores that others leave idle.
#pragma once

#include <optional>

namespace kelm_batch {

// Cores of this process's CPU affinity that other processes kept busy over
// the last quarter of a second or so, from /proc/stat less this process's
// own CPU time; 0 where /proc/stat cannot be read. Cheap: it samples at most
// once per interval, and a caller finding a sample under way gets the last
// figure.
double cores_busy_elsewhere();

// Fixes the figure `cores_busy_elsewhere` gives (tests of the turns, which
// must not depend on the machine's other load); nullopt measures again.
void fix_cores_busy_elsewhere(std::optional<double> cores);

}  // namespace kelm_batch
