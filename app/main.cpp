#include <csignal>
#include <cstdio>

#include "report/report.h"

// Takes no options: any arguments are ignored.
int main() {
#ifdef SIGPIPE
    // A reader that went away is lost output, which the report answers with
    // status 1; the signal would end the process with another status.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return run_report(stdout);
}
