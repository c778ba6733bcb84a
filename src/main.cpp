/*
 * Program entry point; run_program's result becomes the process's exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return tw::app::run_program(argc, argv); }
