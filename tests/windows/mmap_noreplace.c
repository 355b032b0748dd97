/* Preloaded into 32-bit Wine when it runs under qemu's user mode, which ignores
 * MAP_FIXED_NOREPLACE: instead of failing when the range is taken, it maps
 * somewhere else. Wine relies on that failure to find where its address space
 * is free. This turns a mapping placed elsewhere back into the failure the
 * kernel gives, EEXIST.
 *
 * Built with -nostdlib and no system headers, so that the host's compiler
 * builds it with -m32 without any 32-bit development package; the few things it
 * needs from the C library are declared here and resolved at load time. */

#define MAP_FIXED_NOREPLACE 0x100000
#define EEXIST 17
#define MAP_FAILED ((void *)-1)
#define RTLD_NEXT ((void *)-1l)

typedef __SIZE_TYPE__ size_t;

void *dlsym(void *handle, const char *name);
int munmap(void *addr, size_t length);
int *__errno_location(void);

static void *as_kernel_would(void *wanted, void *got, size_t length, int flags)
{
    if ((flags & MAP_FIXED_NOREPLACE) && got != MAP_FAILED && got != wanted) {
        munmap(got, length);
        *__errno_location() = EEXIST;
        return MAP_FAILED;
    }
    return got;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, long offset)
{
    static void *(*real)(void *, size_t, int, int, int, long);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "mmap");
    return as_kernel_would(addr, real(addr, length, prot, flags, fd, offset), length, flags);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, long long offset)
{
    static void *(*real)(void *, size_t, int, int, int, long long);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "mmap64");
    return as_kernel_would(addr, real(addr, length, prot, flags, fd, offset), length, flags);
}
