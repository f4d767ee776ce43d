// The checks of the outside project, one per installed library. Each returns the number of failed
// expectations and prints what failed.

#ifndef K27_CONSUMER_CHECKS_H_
#define K27_CONSUMER_CHECKS_H_

#include <iostream>
#include <string_view>

inline int Expect(bool ok, std::string_view what) {
  if (!ok) std::cerr << "k27_consumer: failed: " << what << "\n";
  return ok ? 0 : 1;
}

int CheckJsonCodec();
int CheckRenderDisplay();
int CheckRenderProtocol();
int CheckThread();

#endif  // K27_CONSUMER_CHECKS_H_
