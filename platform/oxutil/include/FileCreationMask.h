#pragma once
// Every program of the instrument calls this first in main: whatever
// file-creation mask it was started with, nothing it (or a program it
// starts) creates is writable by group or others unless it gives that mode
// itself (fchmod, setPermissions). A stricter mask of the starter is kept.
//
// Returns the mask in force afterwards.

#include <sys/types.h>

mode_t restrictFileCreationMask();
