#ifndef NATIVE_ENVIRONMENT_BLOCK_H
#define NATIVE_ENVIRONMENT_BLOCK_H

#include <functional>
#include <string>

#include "base/win/user_process_win.h"

namespace native {

// One diagnostic line at a time from the process utilities; absent means nothing is reported.
using OutputCallback = std::function<void(const std::string&)>;

// The environment a program starts with in a user's login session: "NAME=value" entries.
using EnvironmentBlock = base::win::EnvironmentBlock;

// Releases a block made for a user's session, reporting to |output| when it is set.
void destroyEnvironmentBlock(EnvironmentBlock* block, const OutputCallback& output);

} // namespace native

#endif // NATIVE_ENVIRONMENT_BLOCK_H
