/* The host port models the arm64 translation tables in its RAM window: same descriptors. */
#include "../../../arm64/include/asm/pgtable-prot.h"
