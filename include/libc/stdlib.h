/* The C-library <stdlib.h> of kernel code: the linked libraries' headers include it, but
 * nothing of it is provided. */
