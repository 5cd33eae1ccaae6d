/*
 * Hands the arguments to bootstrap_main, whose 0 or 1 becomes the exit status.
 */
#include "bootstrap/entry.hpp"

int main(int argc, char** argv) { return bootstrap::bootstrap_main(argc, argv); }
