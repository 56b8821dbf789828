#include "../../../arm64/include/asm/cachetype.h"
