/*
 * Passes the process arguments to main_entry and returns its result as the exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) {
    return vellicast::main_entry(argc, argv);
}
