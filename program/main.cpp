// Tarnwick: publishes one folder over HTTP/1.1.
#include "program/startup.hpp"

int main() { return tarnwick::run_server(); }
