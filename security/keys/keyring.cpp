// The keyring key type.
#include "internal.h"

// PLACEHOLDER (keyrings): the type's name is known so that keyrings get their own place in
// the index hash, but it has no operations and is not registered until keyring contents,
// search and linking are built; a request for a "keyring" key therefore finds no such type.
struct key_type key_type_keyring = {.name = "keyring"};
