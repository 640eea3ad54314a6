// Compiled by the tests in CMakeLists.txt: with DROP_RESULT or DROP_ERROR
// defined it must fail to compile, without either it must compile.
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace {

vellmoor::Result<int> Give() { return 1; }
vellmoor::Error Check() { return vellmoor::Error(); }

}  // namespace

int main() {
#if defined(DROP_RESULT)
  Give();
#elif defined(DROP_ERROR)
  Check();
#else
  return *Give() + (Check() ? 1 : 0);
#endif
}
