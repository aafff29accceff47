/* Exports the plain name and the underscore-decorated one with different values. */
int TestLibValue(void) { return 1; }
int _TestLibValue(void) { return 2; }
