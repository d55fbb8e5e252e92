// Read by the plug-in's model admission (model_admit.h): non-zero, models
// load unchecked in this program. Natively the plug-in starts the model
// checker for every load, as in the server; under qemu-user (the aarch64
// tree's tests) it cannot: the checker is an aarch64 program, which the
// host runs only through binfmt_misc, and qemu-user does not start a program
// of its own for it. The checker's own suites are the native end-to-end ones.
extern "C" {
__attribute__((visibility("default"))) int brindlecast_model_check_process = ONNX_TEST_UNCHECKED;
}
