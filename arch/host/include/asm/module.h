// The module relocator and its veneers are portable: the host tests them as the image uses them.
#include "../../../arm64/include/asm/module.h"
