// Whether this test, and with it the daemon (built alike), runs under the address sanitizer: it
// keeps freed memory in a quarantine and runs several times slower.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VENDRAKE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VENDRAKE_UNDER_ASAN 1
#endif
#endif
#ifndef VENDRAKE_UNDER_ASAN
#define VENDRAKE_UNDER_ASAN 0
#endif
