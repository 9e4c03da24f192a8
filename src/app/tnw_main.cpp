// tnw: the command-line tool for recordings.
#include "base/base.h"

int main(int argc, char **argv)
{
    (void)argv;
    log_print("usage: tnw dump FILE\n");
    return argc > 1 ? 1 : 2;
}
