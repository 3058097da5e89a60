/*
 * Hands the arguments to cmd::Main, whose result becomes the exit status.
 */
#include "cmd/main.hpp"

int main(int argc, char** argv) {
  return cmd::Main(argc, argv);
}
