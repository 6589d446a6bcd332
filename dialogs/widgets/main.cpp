// Entry point of the widget dialog program: one command word per run.
#include "Util.h"

int main(int argc, char** argv) {
    return runCommand(argc, argv);
}
