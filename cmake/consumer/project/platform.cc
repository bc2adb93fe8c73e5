// The least use of ravo: one error value from the platform layer.
#include <cstdio>

#include <ravo/platform/error.h>
#include <ravo/platform/format.h>

int main() {
  ravo::Error err = ravo::Errorf("hello, %s!", "consumer");
  std::printf("%s\n", err.message().c_str());
  return 0;
}
