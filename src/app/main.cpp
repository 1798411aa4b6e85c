// The process entry of Velmora.
#include "app/app.h"

int main(int argc, char** argv) { return velmora::app::processEntry(argc, argv); }
