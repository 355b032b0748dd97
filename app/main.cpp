#include <cstdio>

#include "report/report.h"

// Takes no options: any arguments are ignored.
int main() {
    return run_report(stdout);
}
