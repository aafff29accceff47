/*
 * Keeps a per-thread chain of nested collectors: Collect copies each record's level and message
 * into the innermost one and says whether normal delivery should go on.
 */
#include "LogCollector.h"

namespace {

thread_local LogCollector* current = nullptr;

}  // namespace

LogCollector::LogCollector(bool passOn) : outer_(current), passOn_(passOn) { current = this; }

// Restores the enclosing collector, so collectors on one thread must be destroyed in reverse order
// of construction.
LogCollector::~LogCollector() { current = outer_; }

bool LogCollector::Collect(const LogRecord& record) {
    LogCollector* collector = current;
    if (collector == nullptr) {
        return true;
    }
    collector->entries_.push_back(Entry{record.level, record.message});
    return collector->passOn_;
}
