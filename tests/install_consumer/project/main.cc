/*
 * Runs all four checks before it decides, so one failure does not hide another, and exits with 1
 * on any.
 */
#include <iostream>

#include "checks.h"

int main() {
  int failures = 0;
  failures += CheckJsonCodec();
  failures += CheckRenderDisplay();
  failures += CheckRenderProtocol();
  failures += CheckThread();
  if (failures != 0) return 1;
  std::cout << "k27_consumer: all checks passed\n";
  return 0;
}
