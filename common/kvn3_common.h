// The helpers every program of the tree shares: owned descriptors, whole reads and writes,
// atomic file replacement, hex text, install paths and child processes.
//
// Error convention: a function that can fail returns a negative errno value (0, or a count, on
// success). It never ends the process and never logs; its callers log, each with its own
// messages. Plain error numbers are what the kernel and the C library give, need no allocation
// (so a caller that is out of memory can still report why it failed), and work unchanged in the
// fuzz builds made with clang 14, whose use of libstdc++ has no std::expected.
#pragma once
