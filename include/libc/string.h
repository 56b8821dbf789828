/* The C-library <string.h> of kernel code: what the linked libraries' headers include. */
#include <ombri/string.h>
