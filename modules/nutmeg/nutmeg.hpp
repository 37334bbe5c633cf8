// Module nutmeg: the steps its source files share.
#pragma once

#include <grove/grove.hpp>

#include "constants.hpp"

namespace nutmeg {

// The lines of the steps that run out what a stopped loop has left and
// close it.
struct LoopEndLines {
    int tasks, cancel, wait, wait_arguments, flush, close;
};

// try:
//     for task in asyncio.all_tasks(loop):
//         task.cancel()
//     if asyncio.all_tasks(loop):
//         loop.run_until_complete(asyncio.wait(asyncio.all_tasks(loop), timeout=5.0))
//     loop.run_until_complete(asyncio.sleep(0))
//     loop.close()
// except Exception:
//     pass
// The try statement at `line`, the steps at `at`; `task` is the local the
// loop binds.  On a loop that no longer runs: close() ends the loop of a
// thread that has ended, the loop's own thread its loop once the run ends.
int end_loop(grove::Frame& f, int line, PyObject* asyncio, PyObject* loop, grove::Ref& task, const LoopEndLines& at);

}  // namespace nutmeg
