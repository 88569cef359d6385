// A C++ program of this build that only starts and ends: what the dynamic
// loader and the C++ runtime need of the stack before any code of the
// client could run. Its arguments are ignored.
#include <iostream>

int main() {
  std::cout.flush();
  return 0;
}
