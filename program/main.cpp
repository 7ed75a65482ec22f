// Tarnwick: publishes one folder over HTTP/1.1.
#include "src/startup.hpp"

int main() { return tarnwick::run_server(); }
