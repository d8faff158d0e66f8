#pragma once
// The CPU time the engine spent, for tests that state a cost per KiB of a
// host's input: only the threads the engine's runtime and decoders run on
// (all named "vellicast…") are counted, so that the scripted host's own
// threads and the test's are left out. Never a wall-clock figure.

namespace vnc_test {

// The time this process's "vellicast…" threads ran, in milliseconds (to
// the nanosecond where the kernel counts it, else to its clock tick).
double engine_cpu_ms();

}  // namespace vnc_test
