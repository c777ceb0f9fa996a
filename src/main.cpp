/*
 * Hands the command line to the command layer and returns its exit status.
 */
#include "cmd/cmd.hpp"

int main(int argc, char** argv) {
  return kavrel::cmd::Execute(argc, argv);
}
