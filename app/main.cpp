/*
 * Process entry point; start-up and exit code come from Program::Main.
 */
#include "app/Program.h"

int main(int argc, char** argv) { return ostrella::Program::Main(argc, argv); }
