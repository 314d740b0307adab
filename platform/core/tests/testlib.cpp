// A library for the loader test.
extern "C" __attribute__((visibility("default"))) int ombrix_test_answer() {
    return 42;
}
