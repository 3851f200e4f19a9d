#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts("usage: varsmm COMMAND IMAGE [options]");
    return 0;
  }
  std::fputs("varsmm: no command given (see varsmm --help)\n", stderr);
  return 2;
}
