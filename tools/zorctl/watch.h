// zorctl's commands that watch a host: monitor, capture (monitor.cpp) and stats
// (stats.cpp). They connect themselves.
#ifndef ZORCTL_WATCH_H
#define ZORCTL_WATCH_H

#include "introspect.h"
#include "options.h"

namespace zorctl {

int cmd_monitor(session& s, const options& o);
int cmd_capture(session& s, const options& o);
int cmd_stats(session& s, const options& o);

}  // namespace zorctl

#endif
