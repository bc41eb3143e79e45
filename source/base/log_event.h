#ifndef BASE_LOG_EVENT_H
#define BASE_LOG_EVENT_H

#include "base/logging.h"

// An INFO record that is written at the default level (WARNING) too: the few events a person
// reading the log wants without asking for every line, such as a relay connection made or lost.
// Left out only when the minimum level is above WARNING. Repeats are limited as for every record.
#define LOG_EVENT()                                                                             \
    BASE_LAZY_STREAM(                                                                           \
        ::base::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::base::LOG_INFO).stream(), \
        LOG_IS_ON(WARNING))

#endif // BASE_LOG_EVENT_H
