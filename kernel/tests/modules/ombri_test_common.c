/* A module built with -fcommon: its tentative definition is a common symbol, which the
 * loader refuses. */
int ombri_test_common_var;

int ombri_test_common_get(void) { return ombri_test_common_var; }
