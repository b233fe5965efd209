#include "FileCreationMask.h"

#include <sys/stat.h>

mode_t restrictFileCreationMask()
{
    // umask can only be read by setting it: set a strict one, then the
    // starter's with the write bits of group and others added.
    const mode_t inherited = ::umask(S_IWGRP | S_IWOTH);
    const mode_t mask = inherited | S_IWGRP | S_IWOTH;
    ::umask(mask);
    return mask;
}
