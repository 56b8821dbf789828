/* The host port plays the arm64 machine: the same page size. */
#include "../../../arm64/include/asm/page.h"
