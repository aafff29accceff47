/* Exports only the underscore-decorated name. */
int _TestLibValue(void) { return 3; }
