/*
 * Entry point: the process exits with whatever service_main returns.
 */
#include "velmoran/service/run_service.h"

int main() {
  return velmoran::service::service_main();
}
