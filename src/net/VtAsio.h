#pragma once
// Standalone Asio, as the network code includes it.
//
// GCC cannot instrument the thread fences in Asio's handler calls for
// ThreadSanitizer and warns about each one (-Wtsan). Asio hands handlers from
// thread to thread under its own locks, which ThreadSanitizer does see, so the
// warning is silenced here and only here.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <asio.hpp>
#pragma GCC diagnostic pop
#else
#include <asio.hpp>
#endif
