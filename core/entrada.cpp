#include "core/main.h"

int main(int argc, char** argv) { return agentMain(argc, argv); }
