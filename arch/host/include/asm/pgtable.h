/* The host port models the arm64 translation tables in its RAM window: same user entries. */
#include "../../../arm64/include/asm/pgtable.h"
