// Entry point of the widget dialog program: one command word per run.
#include "DialogLook.h"
#include "Util.h"

int main(int argc, char** argv) {
    prepareDialogText();
    return runCommand(argc, argv);
}
