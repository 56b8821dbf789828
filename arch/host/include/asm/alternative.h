// The alternatives patcher is portable: the host tests it over records of its own.
#include "../../../arm64/include/asm/alternative.h"
