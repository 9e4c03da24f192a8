// The command-line tool's entry on Linux: the arguments are UTF-8 already.
#include "app/tnw_report.h"

int main(int argc, char **argv)
{
    return tnw_main(argc, argv);
}
