// Velmora RAID Recovery: the program's start-up lives in the interface library.
#include "uProgram.h"

int main(int argc, char** argv)
{
    return RunProgram(argc, argv);
}
