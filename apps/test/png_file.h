#ifndef APPS_TEST_PNG_FILE_H
#define APPS_TEST_PNG_FILE_H

#include "apps/test/live_session.h"

#include <string>

namespace apps::test {

// Writes the frame as an 8-bit RGB PNG file (one IDAT chunk, deflated by zlib). False after a log
// line when it cannot.
bool writePng(const LiveSession::Frame& frame, const std::string& path);

} // namespace apps::test

#endif // APPS_TEST_PNG_FILE_H
