/*
 * Hands the command line to orvanta::run, whose value becomes the process's exit status.
 */
#include "lib/app.h"

int main(int argc, char **argv) { return orvanta::run(argc, argv); }
