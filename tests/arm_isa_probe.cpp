// Runs one instruction that an older 32-bit arm processor does not have, so
// that the tests can tell which processor qemu-user really emulates:
//   v6: rev  (ARMv6 and later)
//   v7: movw (ARMv6T2 and ARMv7 and later)
// On a processor without it the program dies by SIGILL; otherwise it exits 0.
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "v6") == 0) {
        unsigned value = 0x11223344;
        asm volatile(".arch armv6\n\trev %0, %0" : "+r"(value));
        return value == 0x44332211 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "v7") == 0) {
        unsigned value = 0;
        asm volatile(".arch armv7-a\n\tmovw %0, #0x1234" : "=r"(value));
        return value == 0x1234 ? 0 : 1;
    }
    return 2;
}
