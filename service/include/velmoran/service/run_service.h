#pragma once

namespace velmoran::service {

// The whole service: start-up, serving until SIGINT/SIGTERM, orderly stop. Returns the exit
// code (0 after an orderly stop, 1 when start-up fails, after "Error: ..." on stderr).
int service_main();

}  // namespace velmoran::service
