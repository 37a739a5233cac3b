#include <cstdio>

int main() {
  std::puts("zelk Remote ana makine 1.0.3");
  return 0;
}
