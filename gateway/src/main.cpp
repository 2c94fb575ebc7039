#include "app/entry.h"

int main(int argc, char** argv) { return kovan_gateway::gateway_main(argc, argv); }
