// Process entry: chooses the mode from the command line and runs it.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
