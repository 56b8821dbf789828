#include "../../../arm64/include/asm/spectre.h"
