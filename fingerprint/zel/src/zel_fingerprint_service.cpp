/*
 * The process adds nothing of its own: its exit status is whatever zel_fingerprint_service_main
 * returns.
 */
#include "zel_hidl.h"

int main() { return zel_fingerprint_service_main(); }
