// Given to every compile of the musl test rig (x86_64-linux-musl.cmake): the
// glibc names that GCC's C++ headers, configured for glibc, use in what the
// tool includes. Alpine's own GCC is configured for musl and needs none of this.
#pragma once

// bits/os_defines.h asks glibc's version; musl is no glibc.
#define __GLIBC_PREREQ(major, minor) 0

#ifdef __cplusplus
#include <locale.h>
#include <pthread.h>
#include <time.h>

// <atomic> brings in <bits/c++locale.h>, which names glibc's __locale_t, and
// <bits/std_mutex.h>, which declares a condition variable's wait with glibc's
// pthread_cond_clockwait (never called by the tool, so never linked).
typedef locale_t __locale_t;
extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* until);
#endif
