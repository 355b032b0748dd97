// musl 1.2.5's <dirent.h> as the tool meets it, made from Debian's 1.2.3: the
// same declarations, less the LFS64 names (dirent64, getdents64, ...), which
// musl gives from 1.2.4 on only under _LARGEFILE64_SOURCE, no longer under
// _GNU_SOURCE. build_musl.sh puts this folder first on the include path.
#pragma GCC system_header
#include_next <dirent.h>
#ifndef _LARGEFILE64_SOURCE
#undef dirent64
#undef readdir64
#undef readdir64_r
#undef scandir64
#undef alphasort64
#undef versionsort64
#undef getdents64
#endif
