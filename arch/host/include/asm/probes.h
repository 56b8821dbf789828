// The probe decoder's types are portable: the host tests them as the image uses them.
#include "../../../arm64/include/asm/probes.h"
