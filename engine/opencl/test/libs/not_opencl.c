/* A library without any OpenCL name, for the loader tests. */
__attribute__((visibility("default"))) int vyn_not_opencl(void) { return 1; }
