// The instruction codec is portable: the host tests it as the image uses it.
#include "../../../arm64/include/asm/insn.h"
