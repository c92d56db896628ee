/*
 * Hands the command line to run and returns its status.
 */
#include "app_run.h"

int main(int argc, char** argv) { return lumivar::shell::run(argc, argv); }
