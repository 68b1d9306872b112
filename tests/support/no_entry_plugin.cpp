// A shared library without the entry point kovFunction, for the loader's missing-symbol error.
extern "C" __attribute__((visibility("default"))) int kovSomethingElse() { return 0; }
