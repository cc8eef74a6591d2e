#include "kavra/run.h"

int main(int argc, char **argv) { return KvDriver_Main(argc, argv); }
