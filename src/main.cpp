/*
 * The program's entry point does nothing but call brumeau::run.
 */
#include "startup.h"

int main() { brumeau::run(); }
