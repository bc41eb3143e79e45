/*
 * Deletes an environment block, then reports one line, also when the block is null.
 */
#include "native/environment_block.h"

namespace native {

void destroyEnvironmentBlock(EnvironmentBlock* block, const OutputCallback& output)
{
    delete block;
    if (output)
        output("Environment block destroyed successfully");
}

} // namespace native
