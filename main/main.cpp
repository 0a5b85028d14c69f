// Entry of the gateway: the windowed program, which runs on Qt's offscreen
// platform where no display exists.
#include "main/window/app.h"

int main(int argc, char** argv) { return qv::RunWindowed(argc, argv); }
