// The engine's companion library carries nothing the wrapper calls; the
// stand-in exists so that the wrapper links the same set of libraries.
extern "C" int oxl_base_share_present(void) { return 1; }
