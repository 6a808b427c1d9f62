#include "lib.h"

int main() { brumeau::run(); }
