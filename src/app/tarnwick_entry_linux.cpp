// The window program's entry on Linux: the arguments are UTF-8 already.
#include "app/game.h"

int main(int argc, char **argv)
{
    return tarnwick_main(argc, argv);
}
