// Linked into every fuzz target: no log line below FATAL is written. A
// target runs millions of inputs, many of which log a refusal; writing them
// would fill the disk and slow the run down. A FATAL line still ends the
// run, as a crash should.
#include <glog/logging.h>

namespace {

struct QuietLogging {
  QuietLogging() { FLAGS_minloglevel = google::GLOG_FATAL; }
};

const QuietLogging c_quietLogging;

}  // namespace
