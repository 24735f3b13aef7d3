// Process entry: the whole application lives behind run().
#include "lib/run.hpp"

int main() { kasmo::run(); }
