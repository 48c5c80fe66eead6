// What both platforms' interrupts share: the cleanup, the conclusion and
// the end of the program.
#include "cli/interrupt.h"

#include <cstdlib>
#include <utility>

namespace natwick_cli {

std::function<void()> InterruptExit::SetCleanup(std::function<void()> cleanup)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(cleanup_, cleanup);
    return cleanup;
}

void InterruptExit::Conclude(const std::function<void()>& output)
{
    std::lock_guard<std::mutex> lock(mutex_);
    concluded_ = true;
    output();
}

void InterruptExit::EndProgram(int status)
{
    // Held until the exit: no cleanup can be replaced, nor its owner
    // destroyed, while it runs.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!concluded_ && cleanup_) {
        cleanup_();
    }
    std::_Exit(status);
}

}  // namespace natwick_cli
