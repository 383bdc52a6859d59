// A program that starts as ssh's askpass helper the way orbpush does (the
// first thing in main), and says so when it was not asked.
#include "sftp/askpass.h"

#include <cstdio>

int main(int argc, char** argv) {
    const int askpassStatus = runAskpassIfAsked(argc, argv);
    if (askpassStatus >= 0) return askpassStatus;
    std::puts("not asked");
    return 3;
}
