/*
 * Starts the console application and returns its result as the exit status.
 */
#include "app/console/entry.h"

int main(int argc, char** argv) { return app::Main(argc, argv); }
