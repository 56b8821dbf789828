/* The host port shares the arm64 user interface records. */
#include "../../../../arm64/include/uapi/asm/sve_context.h"
