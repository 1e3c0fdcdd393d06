/*
 * Passes the process arguments to runMain, whose result becomes the exit status.
 */
#include "installer/installer.hpp"

int main(int argc, char** argv) { return ostrane::installer::runMain(argc, argv); }
